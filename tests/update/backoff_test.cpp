#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using tn::channel::update::clients_t;
using tn::channel::update::File;
using tn::channel::update::uplink_t;
using update_test::manual_provider_t;
using update_test::uplink_peer_t;
using clock_type = std::chrono::steady_clock;

// The uplink's channel requests, timed on the real clock; the back-off's own clock, which
// tells how long a channel stayed up, is the test's.
struct backoff_fixture_t {
    boost::asio::io_context io;
    clock_type::time_point fake_now = clock_type::now();
    uplink_t uplink{io, [this] { return fake_now; }};
    clients_t local{io};
    clients_t remote{io};
    std::shared_ptr<manual_provider_t::state_t> provider = std::make_shared<manual_provider_t::state_t>();
    // The jitters the uplink draws, from the same generator and seed.
    std::minstd_rand0 generator;

    backoff_fixture_t() {
        local.init(local, remote, uplink);
        remote.init(local, remote, uplink);
        uplink.init(local, remote);
    }

    std::chrono::milliseconds next_delay(unsigned factor) {
        std::uniform_int_distribution<std::int32_t> jitter(-50, 50);
        return std::chrono::milliseconds(factor * (100 + jitter(generator)));
    }

    // Time until the next channel request.
    std::chrono::milliseconds wait_request() {
        const auto start = clock_type::now();
        EXPECT_TRUE(run_until(
            io, [&] { return !provider->requests.empty(); }, 5s));
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    }

    manual_provider_t::callback_t take_request() {
        auto request = std::move(provider->requests.front());
        provider->requests.erase(provider->requests.begin());
        return request;
    }
};

// Slack for a loaded machine: a delay is never shorter than its value, and not much longer.
constexpr auto slack = 200ms;

TEST(update_backoff, delays_grow_with_jitter_and_start_over_after_a_minute_up) {
    backoff_fixture_t f;
    f.uplink.set_provider(std::make_unique<manual_provider_t>(f.provider));

    // First request after factor 1, then 2 and 3 after refused requests.
    for (unsigned factor : {1u, 2u, 3u}) {
        const auto expected = f.next_delay(factor);
        const auto waited = f.wait_request();
        EXPECT_GE(waited, expected - 2ms) << "factor " << factor;
        EXPECT_LT(waited, expected + slack) << "factor " << factor;
        f.take_request()(std::make_exception_ptr(tn::channel::channel_provider_t::error_t("refused")), nullptr);
    }

    // While the back-off waits (factor 4 now), a zone-index request asks for a channel at once.
    f.next_delay(4);
    std::vector<std::string> answers;
    f.uplink.get_zone_index("Z", [&](std::exception_ptr error, std::uint64_t, File) {
        answers.push_back(tn::util::exception_message(error));
    });
    EXPECT_LT(f.wait_request(), 150ms);  // the delay would be 200 ms or more
    EXPECT_EQ(f.provider->requests.size(), 1u);

    // A channel that stays up for more than a minute is asked for again without delay when it
    // goes; its waiting request fails with the channel's error.
    uplink_peer_t uplink_node(f.io);
    f.take_request()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(run_until(f.io, [&] { return uplink_node.received.size() == 2; }));
    f.fake_now += 61s;
    uplink_node.close();
    f.next_delay(0);
    EXPECT_LT(f.wait_request(), 90ms);  // factor 0; the next factor's delay would be 100 ms or more
    EXPECT_EQ(answers.size(), 1u);

    // A channel that went within the minute backs off from factor 1 again.
    uplink_peer_t second_node(f.io);
    f.take_request()(nullptr, second_node.take_stream());
    ASSERT_TRUE(run_until(f.io, [&] { return !second_node.received.empty(); }));
    second_node.close();
    const auto expected = f.next_delay(1);
    const auto waited = f.wait_request();
    EXPECT_GE(waited, expected - 2ms);
    EXPECT_LT(waited, expected + slack);
}

TEST(update_backoff, without_a_provider_requests_fail_and_nothing_reconnects) {
    backoff_fixture_t f;
    f.uplink.set_provider(std::make_unique<manual_provider_t>(f.provider));
    std::vector<std::string> answers;
    const auto record = [&](std::exception_ptr error, std::uint64_t, File) {
        answers.push_back(tn::util::exception_message(error));
    };
    f.uplink.get_zone_index("Z", record);
    f.wait_request();
    // A new setting without an uplink: the waiting request is canceled, the provider goes.
    f.uplink.set_provider(nullptr);
    EXPECT_TRUE(f.provider->destroyed);
    EXPECT_EQ(answers, std::vector<std::string>{"Canceled"});
    f.uplink.get_zone_index("Z", record);
    EXPECT_EQ(answers.size(), 1u);  // the failure is posted
    run_for(f.io, 300ms);
    EXPECT_EQ(answers, (std::vector<std::string>{"Canceled", "No uplink configured"}));
    EXPECT_EQ(f.provider->requests.size(), 1u);
}

}  // namespace
