#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <gtest/gtest.h>

#include <optional>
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

    // Runs the loop until the uplink's next channel request is due after `expected`, and
    // checks that it came no earlier (a timer never fires early) and that it has come once
    // `expected` is over: the loop then finds the back-off's timer due however loaded the
    // machine is, while a longer delay would still be waiting. No upper bound on real time.
    void expect_request_after(std::chrono::milliseconds expected, const char* what) {
        const auto start = clock_type::now();
        const auto due = start + expected;
        std::optional<clock_type::duration> waited;
        while (!waited && clock_type::now() < due) {
            io.restart();
            io.run_one_until(due);
            if (!provider->requests.empty()) {
                waited = clock_type::now() - start;
            }
        }
        // What is due now may take a few turns of the loop (a socket's end, then a timer).
        for (int turn = 0; turn < 100 && provider->requests.empty(); ++turn) {
            io.restart();
            io.poll();
        }
        EXPECT_FALSE(provider->requests.empty()) << what << ": no request once " << expected.count() << " ms are over";
        if (waited) {
            EXPECT_GE(*waited, expected - 2ms) << what;
        }
    }

    manual_provider_t::callback_t take_request() {
        auto request = std::move(provider->requests.front());
        provider->requests.erase(provider->requests.begin());
        return request;
    }
};

TEST(update_backoff, delays_grow_with_jitter_and_start_over_after_a_minute_up) {
    backoff_fixture_t f;
    f.uplink.set_provider(std::make_unique<manual_provider_t>(f.provider));

    // First request after factor 1, then 2 and 3 after refused requests.
    for (unsigned factor : {1u, 2u, 3u}) {
        f.expect_request_after(f.next_delay(factor), "factor 1, 2, 3");
        ASSERT_FALSE(f.provider->requests.empty());
        f.take_request()(std::make_exception_ptr(tn::channel::channel_provider_t::error_t("refused")), nullptr);
    }

    // While the back-off waits (factor 4 now), a zone-index request asks for a channel at once.
    f.next_delay(4);
    std::vector<std::string> answers;
    f.uplink.get_zone_index("Z", [&](std::exception_ptr error, std::uint64_t, File) {
        answers.push_back(tn::util::exception_message(error));
    });
    f.expect_request_after(0ms, "zone-index request");  // the delay would be 200 ms or more
    EXPECT_EQ(f.provider->requests.size(), 1u);

    // A channel that stays up for more than a minute is asked for again without delay when it
    // goes; its waiting request fails with the channel's error.
    uplink_peer_t uplink_node(f.io);
    f.take_request()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(run_until(f.io, [&] { return uplink_node.received.size() == 2; }));
    f.fake_now += 61s;
    uplink_node.close();
    f.next_delay(0);
    f.expect_request_after(0ms, "factor 0");  // the next factor's delay would be 50 ms or more
    EXPECT_EQ(answers.size(), 1u);

    // A channel that went within the minute backs off from factor 1 again.
    uplink_peer_t second_node(f.io);
    f.take_request()(nullptr, second_node.take_stream());
    ASSERT_TRUE(run_until(f.io, [&] { return !second_node.received.empty(); }));
    second_node.close();
    f.expect_request_after(f.next_delay(1), "factor 1 after a short channel");
}

TEST(update_backoff, without_a_provider_requests_fail_and_nothing_reconnects) {
    backoff_fixture_t f;
    f.uplink.set_provider(std::make_unique<manual_provider_t>(f.provider));
    std::vector<std::string> answers;
    const auto record = [&](std::exception_ptr error, std::uint64_t, File) {
        answers.push_back(tn::util::exception_message(error));
    };
    f.uplink.get_zone_index("Z", record);
    f.expect_request_after(0ms, "zone-index request");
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
