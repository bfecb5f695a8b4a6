// The link store on a manual clock, with links over scripted transports.
#include "scripted_store.hpp"

#include "tn/service/link_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace {

using tn::link::link_store_t;
using tn::link::node_id_t;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(link_store, unused_link_is_erased_30_s_after_it_was_added) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    int closed = 0;
    added.position->second->closed.connect([&closed] { ++closed; });
    EXPECT_TRUE(fixture.log.has("1 Link store: new link: L"));

    fixture.advance_to(29);
    EXPECT_EQ(fixture.store->find(node_id_t(1)), added.position);
    fixture.advance_to(30);
    EXPECT_TRUE(fixture.log.has("1 Link store: link L reached idle time limit; erasing"));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(fixture.store->find(node_id_t(1)));
    EXPECT_EQ(fixture.size(), 0u);
    // The link goes in a later turn of the loop, and its SSH connection with it.
    EXPECT_FALSE(added.transport->disconnect_reason());
    fixture.settle();
    EXPECT_EQ(added.transport->disconnect_reason(), 11u);
}

TEST(link_store, expiry_counts_from_the_last_release_not_from_the_arming) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    fixture.advance_to(10);
    std::optional<link_store_t::link_ref_t> ref = fixture.store->make_link_ref(added.position);
    fixture.advance_to(25);
    ref.reset();
    // The first expiry at 30 s finds the link used 5 s ago and waits until 55 s.
    fixture.advance_to(54);
    EXPECT_EQ(fixture.size(), 1u);
    fixture.advance_to(55);
    EXPECT_EQ(fixture.size(), 0u);

    // A link in use is never erased for idleness.
    const auto used = fixture.add("M", 2);
    const link_store_t::link_ref_t held = fixture.store->make_link_ref(used.position);
    fixture.advance_to(500);
    EXPECT_EQ(fixture.store->find(node_id_t(2)), used.position);
}

TEST(link_store, closed_link_stays_while_referenced_and_goes_with_the_last_reference) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    int closed = 0;
    added.position->second->closed.connect([&closed] { ++closed; });
    std::optional<link_store_t::link_ref_t> first = fixture.store->make_link_ref(added.position);
    std::optional<link_store_t::link_ref_t> second(*first);

    added.transport->fail();
    EXPECT_FALSE(added.position->second->link().is_open());
    ASSERT_FALSE(fixture.log.lines().empty());
    EXPECT_THAT(fixture.log.lines().back(), StartsWith("1 Link store: link L: SSH connection: "));
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(fixture.size(), 1u);
    // A closed link carries no channels, so it is not found for new ones.
    EXPECT_FALSE(fixture.store->find(node_id_t(1)));

    first.reset();
    EXPECT_EQ(closed, 0);
    second.reset();
    EXPECT_TRUE(fixture.log.has("0 Link store: last reference to closed link L lost; erasing"));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fixture.size(), 0u);
    fixture.settle();
    EXPECT_TRUE(added.transport->destroyed);
}

TEST(link_store, closed_unused_link_is_erased_at_once) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    added.transport->fail();
    EXPECT_TRUE(fixture.log.has("0 Link store: link L is closed and unused; erasing"));
    EXPECT_EQ(fixture.size(), 0u);
    // The idle timer of an erased link does nothing.
    fixture.advance_to(60);
    fixture.settle();
    EXPECT_FALSE(fixture.log.has("1 Link store: link L reached idle time limit; erasing"));
}

TEST(link_store, two_links_under_one_id_are_kept_apart) {
    scripted_store_t fixture;
    std::vector<std::string> announced;
    fixture.store->new_link.connect(
        [&announced](link_store_t::iterator position) { announced.push_back(position->second->link().name()); });
    const auto inbound = fixture.add("in", 5);
    fixture.add("other", 3);
    const auto outbound = fixture.add("out", 5);
    EXPECT_THAT(announced, ElementsAre("in", "other", "out"));
    std::vector<std::string> order;
    for (auto position = fixture.store->begin(); position != fixture.store->end(); ++position) {
        order.push_back(position->second->link().name());
    }
    EXPECT_THAT(order, ElementsAre("other", "in", "out"));

    EXPECT_EQ(fixture.store->find(node_id_t(5)), inbound.position);
    EXPECT_FALSE(fixture.store->find(node_id_t(4)));
    std::optional<link_store_t::link_ref_t> ref = fixture.store->make_link_ref(inbound.position);
    inbound.transport->fail();
    // The closed first link is passed over: the duplicate rule must not pick it.
    EXPECT_EQ(fixture.store->find(node_id_t(5)), outbound.position);
    ref.reset();
    EXPECT_EQ(fixture.store->find(node_id_t(5)), outbound.position);
    fixture.advance_to(30);
    EXPECT_FALSE(fixture.store->find(node_id_t(5)));
    EXPECT_EQ(fixture.size(), 0u);
}

TEST(link_store, references_outliving_the_store_do_nothing) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    int closed = 0;
    added.position->second->closed.connect([&closed] { ++closed; });
    std::optional<link_store_t::link_ref_t> ref = fixture.store->make_link_ref(added.position);
    fixture.log.clear();
    fixture.store.reset();
    // Every link goes at once, disconnected, without a closed signal or a log line.
    EXPECT_EQ(added.transport->disconnect_reason(), 11u);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(fixture.log.lines().empty());
    std::optional<link_store_t::link_ref_t> copy(*ref);
    ref.reset();
    copy.reset();
    fixture.settle();
}

TEST(link_store_service, logs_the_own_id_once) {
    log_capture_t log;
    boost::asio::io_context io;
    tn::service::link_store_t service(io);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "1 Node ID: " + service.own_id().to_hex());
    EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex("1 Node ID: [0-9A-F]{8}")));
    EXPECT_NE(service.own_id().value(), 0u);
    service.reload();
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(service.store().begin(), service.store().end());
}

}  // namespace
