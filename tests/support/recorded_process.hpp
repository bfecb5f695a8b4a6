#pragma once

// A program run as a child process whose standard output and error lines are kept, for C++
// tests that drive the daemon's code on their own event loop while a stand-in answers it.
// Lines are collected whenever the test calls `poll` (the loops of the tests call it
// between their turns); `stop` or the destructor ends the program with SIGTERM, then SIGKILL.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

class recorded_process_t {
public:
    explicit recorded_process_t(const std::vector<std::string>& argv) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe_ends[1], 1);
            ::dup2(pipe_ends[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        output_ = pipe_ends[0];
        ::fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    recorded_process_t(const recorded_process_t&) = delete;
    recorded_process_t& operator=(const recorded_process_t&) = delete;
    ~recorded_process_t() {
        stop();
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // Reads what the program printed so far into `lines`.
    void poll() {
        char chunk[4096];
        for (;;) {
            const auto count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) {
                break;
            }
            partial_.append(chunk, static_cast<std::size_t>(count));
        }
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }

    const std::vector<std::string>& lines() {
        poll();
        return lines_;
    }

    // The lines that match the regular expression (searched), in order.
    std::vector<std::string> matching(const std::string& pattern) {
        const std::regex regex(pattern);
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (std::regex_search(line, regex)) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Waits (without any event loop) until a line matches; false after `limit`.
    bool wait_line(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (matching(pattern).empty()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The whole output so far, for failure messages.
    std::string text() {
        std::string all;
        for (const auto& line : lines()) {
            all += line + "\n";
        }
        return all;
    }

    // Sends the program a signal (SIGUSR1 and the like).
    void signal(int number) {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        poll();
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// The stand-ins of the suite's sibling daemons, built into the tree's tools folder.
inline std::vector<std::string> standin_command(const std::string& tool, const std::string& script,
                                                const std::string& socket_path,
                                                const std::vector<std::string>& switches = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TARND_BUILD_DIR) + "/tools/" + tool + "/" + script,
                                     "--socket", socket_path};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return argv;
}
