/*
 * Checks the growing delay between reconnection attempts and the callbacks waiting for it.
 * Failures raise a factor, and delay() multiplies it by 100 ms plus the caller's adjustment, up to
 * ten minutes. A connection that lasted long enough makes the next failure start from zero.
 * Scheduled callbacks wait on the io_context and are dropped when the connection state changes, so
 * an outdated retry does not fire.
 */
#include "tn/util/retry_backoff.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The backoff reads time through a lambda over this fixture's own clock, so tests advance it by
// hand and the fixture must not be moved. Only connection ages use that clock; scheduled callbacks
// wait in real time.
struct fixture_t {
    boost::asio::io_context io;
    tn::util::retry_backoff_t::clock_t::time_point now = tn::util::retry_backoff_t::clock_t::now();
    tn::util::retry_backoff_t backoff{io, [this] { return now; }};
};

}  // namespace

TEST(retry_backoff, factors_and_capped_delays) {
    fixture_t f;
    // Each step is one and a half times the last, rounded down, but at least one more: 1 gives 2,
    // 9 gives 13.
    const std::uint32_t factors[] = {0,  1,   2,   3,   4,   6,   9,    13,   19,   28,   42,   63,
                                     94, 141, 211, 316, 474, 711, 1066, 1599, 2398, 3597, 5395, 8092};
    for (std::size_t failures = 0; failures < std::size(factors); ++failures) {
        EXPECT_EQ(f.backoff.factor(), factors[failures]) << failures;
        const auto expected = std::min<std::uint64_t>(std::uint64_t{factors[failures]} * 100, 600000);
        EXPECT_EQ(f.backoff.delay(0).count(), static_cast<long>(expected)) << failures;
        f.backoff.failed();
    }
    // The cap is first reached at the 23rd failure in a row.
    fixture_t g;
    for (int i = 0; i < 22; ++i)
        g.backoff.failed();
    // After 22 failures the factor is 5395, giving 539500 ms; the next is 8092, whose 809200 ms is
    // cut to the cap.
    EXPECT_LT(g.backoff.delay(0), 600000ms);
    g.backoff.failed();
    EXPECT_EQ(g.backoff.delay(0), 600000ms);
    EXPECT_EQ(g.backoff.delay(50), 600000ms);
    // A product that does not fit in 32 bits counts as over the limit.
    for (int i = 0; i < 100; ++i)
        g.backoff.failed();
    // The factor stops at the 32-bit maximum instead of wrapping, which would bring back short
    // delays. Even at 1 ms per unit, the adjustment of -99 leaves it far over the cap.
    EXPECT_EQ(g.backoff.factor(), 4294967295u);
    EXPECT_EQ(g.backoff.delay(-99), 600000ms);
    EXPECT_EQ(fixture_t().backoff.delay(-50), 0ms);
}

TEST(retry_backoff, long_connection_restarts_the_steps) {
    fixture_t f;
    f.backoff.failed();
    f.backoff.failed();
    f.backoff.failed();
    EXPECT_EQ(f.backoff.delay(0), 300ms);

    f.backoff.connected();
    // 30 seconds is too short to count as a stable connection, so the factor goes on from 3 to 4.
    f.now += 30s;
    f.backoff.failed();
    EXPECT_EQ(f.backoff.delay(0), 400ms);

    f.backoff.connected();
    f.now += 61s;
    f.backoff.failed();
    // After 61 seconds the failure itself is not counted: the first retry is immediate and the one
    // after it waits 100 ms.
    EXPECT_EQ(f.backoff.delay(0), 0ms);
    f.backoff.failed();
    EXPECT_EQ(f.backoff.delay(0), 100ms);

    f.backoff.reset();
    EXPECT_EQ(f.backoff.factor(), 0u);
}

TEST(retry_backoff, callbacks_run_in_order_at_one_expiry) {
    fixture_t f;
    f.backoff.failed();  // 100 ms
    std::vector<int> order;
    const auto start = std::chrono::steady_clock::now();
    f.backoff.schedule(-90, [&] { order.push_back(1); });  // 10 ms
    f.backoff.schedule(0, [&] {
        order.push_back(2);
        // Added while the callbacks are running, so it needs a wait of its own; hence the lower
        // bound of 10 + 10 ms below.
        f.backoff.schedule(-90, [&] { order.push_back(3); });
    });
    f.io.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(retry_backoff, connected_or_failed_drops_pending_callbacks) {
    fixture_t f;
    int calls = 0;
    // Each of the three callbacks is dropped by the call right after it, so a single survivor
    // would show in the count.
    f.backoff.schedule(0, [&] { ++calls; });
    f.backoff.connected();
    f.backoff.schedule(0, [&] { ++calls; });
    f.backoff.failed();
    f.backoff.schedule(0, [&] { ++calls; });
    f.backoff.cancel();
    f.io.run();
    EXPECT_EQ(calls, 0);

    // The context stopped when it ran out of work and would not run again without a restart. The
    // reset brings the delay back to 0, and the callback shows that dropping earlier ones leaves
    // the backoff usable.
    f.io.restart();
    f.backoff.reset();
    f.backoff.schedule(0, [&] { ++calls; });
    f.io.run();
    EXPECT_EQ(calls, 1);
}

TEST(retry_backoff, destroyed_with_a_queued_completion) {
    boost::asio::io_context io;
    int calls = 0;
    {
        tn::util::retry_backoff_t backoff(io);
        backoff.schedule(0, [&] { ++calls; });
    }
    // The backoff is gone before the loop first runs, so whatever its timer left queued must
    // neither call back nor touch it.
    io.run();
    EXPECT_EQ(calls, 0);
}
