/*
 * Checks that cancelling, destroying or moving a token decides whether handlers it wrapped still
 * run. A wrapped handler stays callable afterwards and simply does nothing once its flag is down.
 */
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>

TEST(callback_wrapper, cancel_drops_exactly_the_handlers_wrapped_before) {
    tn::util::callback_wrapper_t token;
    int calls = 0;
    auto before = token.wrap([&calls](int n) { calls += n; });
    before(1);
    EXPECT_EQ(calls, 1);

    token.cancel();
    before(10);
    EXPECT_EQ(calls, 1);

    // A cancelled token can wrap again. The amounts differ so the sum tells who ran: 1 + 100 is
    // 101, and a revived first handler would make it 111.
    auto after = token.wrap([&calls](int n) { calls += n; });
    after(100);
    before(10);
    EXPECT_EQ(calls, 101);
}

TEST(callback_wrapper, destroying_the_owner_drops_queued_completions) {
    boost::asio::io_context io;
    int calls = 0;
    auto owner = std::make_unique<tn::util::callback_wrapper_t>();
    boost::asio::post(io, owner->wrap([&calls] { ++calls; }));
    // The completion is already queued, so io.run() still invokes the wrapper, which must not
    // depend on the destroyed owner.
    owner.reset();
    io.run();
    EXPECT_EQ(calls, 0);
}

TEST(callback_wrapper, move_hands_over_the_flag) {
    tn::util::callback_wrapper_t first;
    int calls = 0;
    auto handler = first.wrap([&calls] { ++calls; });
    tn::util::callback_wrapper_t second(std::move(first));
    first.cancel();  // the moved-from token has a new flag of its own
    handler();
    EXPECT_EQ(calls, 1);
    // The handler was wrapped by the first token, yet only the token now holding its flag can stop
    // it.
    second.cancel();
    handler();
    EXPECT_EQ(calls, 1);
}
