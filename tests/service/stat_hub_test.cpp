/*
 * Runs a stat hub against a peer in real time and checks the reports that arrive. The hub starts
 * reporting with reload(); events counted before a report appear in it as in and out, and are then
 * folded into base as their difference. Destroying the hub must end the reports.
 */
#include "tn/service/stat_hub.hpp"

#include "support/brannd_peer.hpp"
#include "tn/brannd/tie.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

struct counts_t {
    std::uint64_t base, in, out;
    bool operator==(const counts_t&) const = default;
};

counts_t counts(const vl::TarnDClientStat& record) { return {record.base(), record.in(), record.out()}; }

}  // namespace

TEST(stat_hub, reports_every_second_and_folds_after_each_report) {
    boost::asio::io_context io;
    brannd_peer_t peer(io);
    tie_owner_t owner;
    tn::brannd::tie_t tie(&owner, peer.daemon_stream());
    tn::service::stat_hub_t hub(io, tie);

    hub.reload();
    hub.reload();  // a later configuration does not start a second timer
    hub.file_in();
    hub.file_out();
    hub.update_in();

    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (std::size_t n = 1; n <= 3; ++n) {
        peer.run_until_received(n);
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_TRUE(owner.errors.empty());
    // Two intervals lie between the first and the third report, with 100 ms allowed for timer
    // jitter. A second timer from the repeated reload() would bring the third report sooner.
    EXPECT_GE(arrivals[2] - arrivals[0], std::chrono::milliseconds(1900));

    std::vector<vl::TarnDAppStat> reports;
    for (const auto& payload : peer.payloads) {
        vl::TarnD2BranndMessage message;
        ASSERT_TRUE(message.ParseFromString(payload));
        EXPECT_EQ(message.tag(), vl::TarnD2BranndMessage::MY_STAT_NOTIFICATION);
        reports.push_back(message.stat());
    }
    // One file in and one out cancel to base 0. The single update in turns into base 1 from the
    // second report on.
    EXPECT_EQ(counts(reports[0].file()), (counts_t{0, 1, 1}));
    EXPECT_EQ(counts(reports[1].file()), (counts_t{0, 0, 0}));
    EXPECT_EQ(counts(reports[0].update()), (counts_t{0, 1, 0}));
    EXPECT_EQ(counts(reports[1].update()), (counts_t{1, 0, 0}));
    EXPECT_EQ(counts(reports[2].update()), (counts_t{1, 0, 0}));
    for (const auto& report : reports) {
        EXPECT_EQ(counts(report.engine()), (counts_t{0, 0, 0}));
        EXPECT_EQ(counts(report.url()), (counts_t{0, 0, 0}));
        EXPECT_EQ(counts(report.se_adaptor()), (counts_t{0, 0, 0}));
    }
}

TEST(stat_hub, destroyed_hub_sends_nothing_more) {
    boost::asio::io_context io;
    brannd_peer_t peer(io);
    tie_owner_t owner;
    tn::brannd::tie_t tie(&owner, peer.daemon_stream());
    auto hub = std::make_unique<tn::service::stat_hub_t>(io, tie);
    hub->reload();
    peer.run_until_received(1);
    hub.reset();
    // Longer than one period, so a timer that outlived the hub would have fired.
    io.run_for(std::chrono::milliseconds(1300));
    peer.expect_received_exactly(1);
}
