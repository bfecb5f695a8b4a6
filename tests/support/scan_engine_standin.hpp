#pragma once

// The scanning-engine stand-in of tools/ as a real process listening at a socket path,
// stopped with SIGTERM at the end of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

class scan_engine_standin_t {
public:
    explicit scan_engine_standin_t(const std::string& socket, std::vector<std::string> switches = {}) {
        std::vector<std::string> args = {
            "/usr/bin/python3", std::string(TARND_BUILD_DIR) + "/tools/scan-engine-standin/scan_engine_standin.py",
            "--socket", socket};
        args.insert(args.end(), switches.begin(), switches.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(std::filesystem::exists(socket)) << "the stand-in did not start";
    }
    scan_engine_standin_t(const scan_engine_standin_t&) = delete;
    scan_engine_standin_t& operator=(const scan_engine_standin_t&) = delete;
    ~scan_engine_standin_t() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};
