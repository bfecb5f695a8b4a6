// The event loop's wait timer in real time: every wait is bounded from below only.
#include "support/run_loop.hpp"
#include "tn/util/wait_timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Owns the loop, the timer built on it and a log of how each wait ended. The loop is declared
// first because the timer needs it for its whole life.
struct wait_fixture_t {
    boost::asio::io_context io;
    std::unique_ptr<tn::util::wait_timer_t> timer = tn::util::make_steady_wait_timer(io);
    std::vector<std::string> completions;

    // Handlers write to the fixture's log through a captured pointer, so the fixture must stay in
    // place until they have run.
    tn::util::wait_timer_t::handler_t record(std::string name) {
        return [this, name](const boost::system::error_code& error) {
            completions.push_back(name + ": " + (error ? error.message() : "due"));
        };
    }
};

}  // namespace

TEST(wait_timer, a_wait_is_due_once_its_duration_has_passed) {
    wait_fixture_t f;
    // Taken before arming, so a correct wait can never measure shorter than 100 ms, however slow
    // the machine is.
    const auto start = std::chrono::steady_clock::now();
    f.timer->async_wait(100ms, f.record("a"));
    ASSERT_TRUE(run_until(f.io, [&] { return !f.completions.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(f.completions, std::vector<std::string>{"a: due"});
}

// Arming again and cancelling end the outstanding wait with operation_aborted; a duration
// beyond the clock's range waits until cancelled.
TEST(wait_timer, ended_waits_complete_as_aborted) {
    wait_fixture_t f;
    const std::string aborted = boost::system::error_code(boost::asio::error::operation_aborted).message();
    // Simply adding this duration to the current time would overflow; an expiry wrapped into the
    // past would be logged as due at once.
    f.timer->async_wait(std::chrono::milliseconds::max(), f.record("forever"));
    f.timer->async_wait(std::chrono::milliseconds::max(), f.record("forever again"));
    // One completion only: arming again ended the first wait, while the second is still
    // outstanding.
    ASSERT_TRUE(run_until(f.io, [&] { return f.completions.size() == 1; }));
    f.timer->cancel();
    ASSERT_TRUE(run_until(f.io, [&] { return f.completions.size() == 2; }));
    // Cancelling ends the wait, not the timer, which can be armed again and then falls due
    // normally.
    f.timer->async_wait(1ms, f.record("short"));
    ASSERT_TRUE(run_until(f.io, [&] { return f.completions.size() == 3; }));
    EXPECT_EQ(f.completions,
              (std::vector<std::string>{"forever: " + aborted, "forever again: " + aborted, "short: due"}));
}
