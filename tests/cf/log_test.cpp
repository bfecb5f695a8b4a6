// The in-house log is process-global and never returns to buffering: every case here runs
// in a process of its own under ctest.

#include "cf/log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct written_t {
    int level;
    std::string text;
};

// Records the raw level and text that reach the back-end, while the callback given to the base
// class collects the formatted lines, so a test can compare the two paths. The log keeps only a
// pointer to the callback's vector, which must outlive every write.
class recording_log_t : public cf_log_t {
public:
    explicit recording_log_t(std::vector<std::string>* callback_lines)
        : cf_log_t([callback_lines](std::string line) { callback_lines->push_back(std::move(line)); }, nullptr) {}

    void open() override { ++opened; }
    void write(int level, const std::string& text) override { written.push_back({level, text}); }
    void write(const std::string&, int, const std::string&) override {}
    void out_of_memory() override {}

    int opened = 0;
    std::vector<written_t> written;
};

}  // namespace

TEST(log_core, buffered_lines_replay_by_threshold_at_installation) {
    for (int level = 0; level <= 4; ++level) {
        cf_log_write(level, "early " + std::to_string(level));
    }
    cf_log_threshold = 2;
    std::vector<std::string> callback_lines;
    auto log = std::make_shared<recording_log_t>(&callback_lines);
    cf_log_set(log);
    cf_log_write(0, "late debug");

    ASSERT_EQ(log->written.size(), 4u);
    EXPECT_EQ(log->written[0].text, "early 2");
    EXPECT_EQ(log->written[1].text, "early 3");
    EXPECT_EQ(log->written[2].text, "early 4");
    // Filtering belongs to the caller once a back-end is installed.
    EXPECT_EQ(log->written[3].text, "late debug");
    EXPECT_EQ(callback_lines,
              (std::vector<std::string>{"Notice: early 2", "Warning: early 3", "Error: early 4", "Debug: late debug"}));
    EXPECT_EQ(log->opened, 1);
    EXPECT_TRUE(cf_log_is_set());

    // Replacing the log opens the new one but replays nothing, as the buffered lines were already
    // handed to the first.
    auto second = std::make_shared<recording_log_t>(&callback_lines);
    cf_log_set(second);
    EXPECT_TRUE(second->written.empty());
    EXPECT_EQ(second->opened, 1);
}

TEST(log_core, level_names_and_formats) {
    const std::pair<int, const char*> names[] = {{0, "Debug"}, {1, "Info"},    {2, "Notice"},  {3, "Warning"},
                                                 {4, "Error"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [level, name] : names) {
        EXPECT_STREQ(cf_log_level_name(level), name);
    }
    EXPECT_EQ(cf_format_line(3, "x"), "Warning: x");
    // The number follows a dash, so -2 shows as two dashes.
    EXPECT_EQ(cf_format_prefixed_line("engine", -2, "x"), "[engine--2] x");
}

TEST(log_core, exiting_process_writes_to_standard_error) {
    // The statement runs in a child process that never installs a log, so its buffered lines go to
    // standard error during std::exit. The anchors make the pattern cover the complete output.
    EXPECT_EXIT(
        {
            cf_log_threshold = 0;
            cf_log_write(1, "kept info");
            cf_log_write(3, "kept warning");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Debug: Flushing log...\nInfo: kept info\nWarning: kept warning\n$");
}

TEST(log_core, flush_line_is_filtered_like_any_other) {
    // The flushing notice has level Debug (0), so threshold 3 removes it along with the level 2
    // line.
    EXPECT_EXIT(
        {
            cf_log_threshold = 3;
            cf_log_write(2, "below the threshold");
            cf_log_write(4, "only this");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^Error: only this\n$");
}

TEST(log_core, write_all_repeats_interrupted_writes) {
    // A pipe whose reader is slow makes a large write block; a signal with a handler
    // installed without SA_RESTART interrupts it and the loop must carry on.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct sigaction action {};
    // An empty handler is enough to interrupt the write; the default action of SIGUSR1 would end
    // the process.
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

    // 1 MiB is far above the usual 64 KiB capacity of a Linux pipe, so the write must block until
    // the reader drains it.
    const std::string payload(1 << 20, 'x');
    // Taken here because pthread_self inside the lambda would name the reader thread.
    const pthread_t writer_thread = pthread_self();
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        // Twenty signals 2 ms apart arrive before the first read, while the pipe is full and the
        // writer is blocked.
        for (int i = 0; i < 20; ++i) {
            ::usleep(2000);
            pthread_kill(writer_thread, SIGUSR1);
        }
        for (;;) {
            const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    cf_write_all(fds[1], payload.data(), payload.size());
    ::close(fds[1]);
    // The write end has to be closed before this join, since the reader stops only at end of file.
    // After the join, received can be read without a race.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), payload.size());
}

TEST(log_core, write_all_drops_failures_silently) {
    // By default SIGPIPE would end the process before the write could return EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    cf_write_all(fds[1], "x", 1);  // EPIPE: returns, nothing thrown
    ::close(fds[1]);
    // An invalid descriptor makes write fail with EBADF, which must be swallowed in the same way.
    cf_write_all(-1, "x", 1);
    SUCCEED();
}
