#pragma once

// The scanning-engine stand-in of tools/ as a real process listening at a socket path,
// stopped with SIGTERM at the end of the test. The constructor returns once the stand-in said
// "listening on" on its standard output (a pipe held until the end): by then it accepts
// connections, where a socket file alone may still be bound and not yet listening.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addclose(&actions, out[0]);
        ::posix_spawn_file_actions_addclose(&actions, out[1]);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output_ = out[0];
        EXPECT_TRUE(wait_until_listening(std::chrono::seconds(60))) << "the stand-in did not start: " << said_;
    }
    scan_engine_standin_t(const scan_engine_standin_t&) = delete;
    scan_engine_standin_t& operator=(const scan_engine_standin_t&) = delete;
    // SIGTERM, then SIGKILL when the stand-in has not ended within a few seconds (as the
    // script tests' stand-ins are stopped): a stand-in caught in a scan that its peer
    // abandoned must not hold the test.
    ~scan_engine_standin_t() {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            ::usleep(10000);
        }
        ::close(output_);
    }

private:
    bool wait_until_listening(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (said_.find("listening on ") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[256];
            const auto size = ::read(output_, chunk, sizeof chunk);
            if (size <= 0) {
                return false;  // the stand-in ended
            }
            said_.append(chunk, static_cast<std::size_t>(size));
        }
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string said_;
};
