/*
 * Drives buffered_io_t over a scripted socket, and timer_impl_t on an io_context with real time. A
 * test feeds bytes or sets write behaviour in the script, makes a request and turns the loop; the
 * delegate then records what was reported, in order. Requests do not report from inside the call,
 * so results are looked at only after run. The script is shared with the socket, which lets a test
 * inspect written bytes and the closed state from outside.
 */
#include "support/manual_timer.hpp"
#include "support/scripted_socket.hpp"

#include "vl/ssh/io/buffered_io.hpp"
#include "vl/ssh/io/timer_impl.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vl::ssh::io::buffered_io_t;

// One delegate call. For a failure, data holds the error message; found means something only for
// the kind "until".
struct event_t {
    std::string kind;
    std::string data;
    bool found = false;
};

// Copies the bytes during the callback, so the recorded events do not depend on a buffer that
// later reads may move or overwrite.
struct recorder_t : buffered_io_t::delegate_t {
    std::vector<event_t> events;
    void received(boost::asio::const_buffer data) override {
        events.push_back({"received", std::string(static_cast<const char*>(data.data()), data.size())});
    }
    void received_until(bool found, boost::asio::const_buffer data) override {
        events.push_back({"until", std::string(static_cast<const char*>(data.data()), data.size()), found});
    }
    void failed(const boost::system::error_code& error) override { events.push_back({"failed", error.message()}); }
    void output_drained() override { events.push_back({"drained", {}}); }
};

struct buffered_io_fixture_t : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<socket_script_t> script = std::make_shared<socket_script_t>(io);
    // buffered_io_t gets a plain pointer to this. It is declared before buffered, so it is
    // destroyed after the fixture's own reference to buffered is released.
    recorder_t delegate;
    std::shared_ptr<buffered_io_t> buffered;

    // SetUp has already made one with 1024 bytes; a test that needs another buffer size calls this
    // again before feeding, with the same script behind the new socket.
    void make(std::size_t size = 1024) {
        buffered = std::make_shared<buffered_io_t>(io, std::make_unique<scripted_socket_t>(script), size);
        buffered->set_delegate(&delegate);
    }
    void SetUp() override { make(); }
    void run() {
        // Once a loop has run out of work it counts as stopped and poll would return at once, so
        // each turn needs the restart. poll itself runs what is ready and does not wait.
        io.restart();
        io.poll();
    }
};

TEST_F(buffered_io_fixture_t, peek_then_receive_returns_the_peeked_bytes_again) {
    script->feed("0123456789abcdefghijklmnop");
    // The second argument asks for a peek: the 8 bytes are reported but stay buffered. The next
    // two requests therefore take 20 and 6, which together are all 26 bytes fed.
    buffered->receive(8, true);
    run();
    ASSERT_EQ(delegate.events.size(), 1u);
    EXPECT_EQ(delegate.events[0].data, "01234567");
    buffered->receive(20, false);
    run();
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[1].data, "0123456789abcdefghij");
    buffered->receive(6, false);
    run();
    EXPECT_EQ(delegate.events.at(2).data, "klmnop");
}

TEST_F(buffered_io_fixture_t, buffered_bytes_are_delivered_through_the_event_loop) {
    script->feed("abcd");
    buffered->receive(2, false);
    run();
    ASSERT_EQ(delegate.events.size(), 1u);
    const auto reads = script->reads_started;
    buffered->receive(2, false);  // exactly the two bytes left are buffered
    // Nothing has been reported yet although the bytes are there: the delegate is not called from
    // within receive, so it may issue requests without being re-entered.
    EXPECT_EQ(delegate.events.size(), 1u);
    run();
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[1].data, "cd");
    // An unchanged count of reads proves that "cd" came from the buffer and not from the socket.
    EXPECT_EQ(script->reads_started, reads);
}

TEST_F(buffered_io_fixture_t, data_is_moved_to_the_buffer_start_when_a_request_would_not_fit) {
    make(16);
    script->feed("0123456789");
    buffered->receive(6, false);
    run();
    buffered->receive(12, false);  // 4 buffered at offset 6; 6 + 12 > 16
    // With only 4 of the 12 bytes present nothing is reported. The 8 fed next complete the
    // request.
    run();
    script->feed("ABCDEFGH");
    run();
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[1].data, "6789ABCDEFGH");
}

TEST_F(buffered_io_fixture_t, line_searches) {
    // The limit includes the delimiter: with 4, "abc\n" is found, while "abcd\n" gives up after
    // "abcd". Rows two and three split the delimiter between reads, so the search has to reach
    // back into bytes it has already seen.
    struct row_t {
        std::vector<std::string> reads;
        std::size_t limit;
        std::string delimiter;
        bool found;
        std::string line;
    } rows[] = {
        {{std::string(300, 'x')}, 255, "\n", false, std::string(255, 'x')},
        {{"SSH-2.0-x\r", "\nrest"}, 255, "\r\n", true, "SSH-2.0-x\r\n"},
        {{"ab", "c\r", "\nd"}, 255, "\r\n", true, "abc\r\n"},
        {{"abc\n"}, 4, "\n", true, "abc\n"},
        {{"abcd\n"}, 4, "\n", false, "abcd"},
    };
    for (const auto& row : rows) {
        recorder_t recorder;
        auto s = std::make_shared<socket_script_t>(io);
        auto b = std::make_shared<buffered_io_t>(io, std::make_unique<scripted_socket_t>(s), 1024);
        b->set_delegate(&recorder);
        b->receive_until(row.limit, row.delimiter);
        for (const auto& piece : row.reads) {
            s->feed(piece);
            // Turning the loop after each piece makes it arrive as a read of its own; feeding all
            // pieces first could merge them and hide the split.
            run();
        }
        ASSERT_EQ(recorder.events.size(), 1u) << row.line;
        EXPECT_EQ(recorder.events[0].kind, "until");
        EXPECT_EQ(recorder.events[0].found, row.found) << row.line;
        EXPECT_EQ(recorder.events[0].data, row.line);
    }
}

TEST_F(buffered_io_fixture_t, second_line_of_one_read_comes_from_the_buffer) {
    script->feed("first\r\nsecond\r\n");
    buffered->receive_until(255, "\r\n");
    run();
    const auto reads = script->reads_started;
    buffered->receive_until(255, "\r\n");
    EXPECT_EQ(delegate.events.size(), 1u);
    run();
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[0].data, "first\r\n");
    EXPECT_EQ(delegate.events[1].data, "second\r\n");
    // Both lines came with one read. The second search has to look at the buffered bytes first, as
    // a new read would wait for input that is not coming.
    EXPECT_EQ(script->reads_started, reads);
}

TEST_F(buffered_io_fixture_t, partial_writes_continue_at_the_right_byte_in_order) {
    // Each write takes at most 5 bytes, so the 9 bytes queued first need 5 and then 4, and the cut
    // falls in the middle of the strings that were sent.
    script->write_limit = 5;
    buffered->send("hello ");
    buffered->send("wor");
    run();
    buffered->send("ld and more");
    run();
    EXPECT_EQ(script->written, "hello world and more");
    ASSERT_FALSE(delegate.events.empty());
    EXPECT_EQ(delegate.events.back().kind, "drained");
}

TEST_F(buffered_io_fixture_t, output_of_one_loop_turn_goes_out_in_one_write_after_the_one_in_flight) {
    script->hold_writes = true;
    buffered->send("ab");
    // extend_output gives writable room for 2 bytes at the end of the queue. It is filled at once,
    // before any other call can change the queue.
    std::memcpy(buffered->extend_output(2), "cd", 2);
    // send only queues; the write starts when the loop turns, which is what lets both pieces leave
    // together.
    EXPECT_EQ(script->written, "");
    run();
    EXPECT_EQ(script->written, "abcd");
    // Nothing more is written while a write is in flight; what came meanwhile goes in the next.
    buffered->send("ef");
    // Three bytes are reserved and one is given back, so the X must not reach the socket and the
    // next write holds "ef" and "gh".
    std::memcpy(buffered->extend_output(3), "ghX", 3);
    buffered->retract_output(1);
    run();
    EXPECT_EQ(script->written, "abcd");
    script->release_write();
    run();
    EXPECT_EQ(script->written, "abcdefgh");
    // With holding switched off before the release, the second write can finish and the drained
    // report follows.
    script->hold_writes = false;
    script->release_write();
    run();
    ASSERT_FALSE(delegate.events.empty());
    EXPECT_EQ(delegate.events.back().kind, "drained");
}

TEST_F(buffered_io_fixture_t, stop_during_a_write_writes_out_the_queue_then_closes) {
    script->hold_writes = true;
    buffered->receive(4, false);
    buffered->send("queued");
    // The queue still holds "queued", so the socket has to stay open until that is written.
    buffered->stop();
    EXPECT_FALSE(script->closed);
    script->hold_writes = false;
    script->release_write();
    run();
    EXPECT_EQ(script->written, "queued");
    EXPECT_TRUE(script->closed);
    script->feed("late");
    run();
    // After stop the delegate hears nothing: no failure for the open receive, no drained report
    // and none of the late bytes.
    EXPECT_TRUE(delegate.events.empty());
}

TEST_F(buffered_io_fixture_t, end_of_file_fails_once) {
    buffered->receive(4, false);
    script->feed("ab");
    run();
    // The 2 bytes received can no longer grow to the 4 requested. They are not handed over; the
    // delegate gets the failure alone.
    script->fail_reads(boost::asio::error::eof);
    run();
    ASSERT_EQ(delegate.events.size(), 1u);
    EXPECT_EQ(delegate.events[0].kind, "failed");
    buffered->send("after");  // queued output is still written, nothing more is reported
    run();
    EXPECT_EQ(delegate.events.size(), 1u);
}

TEST_F(buffered_io_fixture_t, write_error_drops_the_queue_and_closes) {
    script->write_error = boost::asio::error::broken_pipe;
    buffered->send("x");
    run();
    ASSERT_EQ(delegate.events.size(), 1u);
    // The failure is the only event, so no drained report follows for output that was dropped.
    EXPECT_EQ(delegate.events[0].kind, "failed");
    EXPECT_TRUE(script->closed);
}

TEST(timer_impl, rearming_runs_only_the_second_handler_and_destruction_runs_none) {
    boost::asio::io_context io;
    std::vector<int> fired;
    auto timer = std::make_unique<vl::ssh::io::timer_impl_t>(io);
    timer->async_wait(std::chrono::milliseconds(1), [&] { fired.push_back(1); });
    // Arming again replaces the first wait. Its handler is not run at all, not even to report that
    // it was cancelled.
    timer->async_wait(std::chrono::milliseconds(2), [&] { fired.push_back(2); });
    io.run();
    EXPECT_EQ(fired, std::vector<int>{2});

    io.restart();
    timer->async_wait(std::chrono::milliseconds(1), [&] { fired.push_back(3); });
    // The timer goes away while its wait is pending; the run below must then end without calling
    // the handler.
    timer.reset();
    io.run();
    EXPECT_EQ(fired, std::vector<int>{2});
}

TEST(timer_impl, handler_may_arm_again_and_huge_durations_saturate) {
    boost::asio::io_context io;
    vl::ssh::io::timer_impl_t timer(io);
    int runs = 0;
    // The function needs a name of its own type because its body passes it to the timer again.
    std::function<void()> again = [&] {
        if (++runs < 3) {
            timer.async_wait(std::chrono::milliseconds(0), again);
        } else {
            // Adding this duration to the current time unchecked would overflow and could give a
            // deadline in the past. The handler would then fire at once and raise the count to 4.
            timer.async_wait(std::chrono::milliseconds::max(), [&] { ++runs; });
        }
    };
    timer.async_wait(std::chrono::milliseconds(0), again);
    // The last wait stays pending, so a plain run would not return; the time limit ends it.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs, 3);
}

}  // namespace
