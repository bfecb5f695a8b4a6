// Channel acceptors on the links of a store, over scripted transports.
#include "scripted_store.hpp"

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_properties.hpp"
#include "vl/ssh/connection/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace messages = vl::ssh::connection::messages;
using tn::link::link_store_t;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The descriptor offered by the acceptors here: type name, then major and minor version, so 1.0.
const tn::channel::channel_descriptor_t echo{"echo@tarnd.example", 1, 0};

// Keeps every accepted stream; refuses with `refusal` when one is set.
struct service_t : tn::channel::channel_acceptor_t::delegate_t {
    int asked = 0;
    std::exception_ptr refusal;
    std::vector<std::unique_ptr<tn::io::message_stream_t>> streams;

    // A null result lets the channel open; an exception refuses it, and its message becomes the
    // description the peer receives. The counter shows whether the acceptor got as far as asking.
    std::exception_ptr check_channel(link_store_t::iterator) override {
        ++asked;
        return refusal;
    }
    void on_channel(link_store_t::iterator, std::unique_ptr<tn::io::message_stream_t> stream) override {
        streams.push_back(std::move(stream));
    }
};

// Asks for the same channel type at a version of the caller's choice, so a row can differ from the
// offered 1.0 in one number only.
std::string client_properties(std::uint32_t major, std::uint32_t minor) {
    return tn::channel::make_client_properties({echo.type_name, major, minor});
}

TEST(channel_acceptor, registers_on_every_link_now_and_later) {
    scripted_store_t fixture;
    fixture.add("one", 1);
    fixture.add("two", 2);
    fixture.add("three", 3);
    service_t service;
    tn::channel::channel_acceptor_t acceptor(service, fixture.io, *fixture.store, echo);
    // Added after the acceptor exists, so its registration has to come from the acceptor hearing
    // of new links, not from the walk over those already in the store.
    fixture.add("four", 4);
    for (const char* name : {"one", "two", "three", "four"}) {
        EXPECT_TRUE(fixture.log.has(std::string("0 Link ") + name +
                                    ": registering channel acceptor for channel echo@tarnd.example"))
            << name;
    }
}

TEST(channel_acceptor, erased_link_drops_its_record_and_destruction_unregisters_the_rest) {
    scripted_store_t fixture;
    const auto gone = fixture.add("gone", 1);
    const auto kept = fixture.add("kept", 2);
    service_t service;
    auto acceptor = std::make_unique<tn::channel::channel_acceptor_t>(service, fixture.io, *fixture.store, echo);
    gone.transport->fail();
    // The failed link must be gone, and the log cleared, before the acceptor is destroyed. The
    // lines checked below then come from the destruction alone, and a line for the erased link
    // would show up as a second one.
    fixture.settle();
    fixture.log.clear();
    acceptor.reset();
    EXPECT_THAT(fixture.log.lines(),
                ElementsAre("0 Link kept: unregistering channel acceptor for channel echo@tarnd.example"));

    // With the acceptor gone the link refuses the type like any unknown one.
    kept.transport->deliver(channel_open_packet(echo.type_name, 9, client_properties(1, 0)));
    fixture.settle();
    const auto failures = kept.transport->sent_of(messages::channel_open_failure);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(parse_open_failure(failures[0]).reason, 1u);
    EXPECT_EQ(parse_open_failure(failures[0]).description, "");
    // The refusal came from the link itself; the delegate outlives the acceptor but is no longer
    // reachable through it.
    EXPECT_EQ(service.asked, 0);
}

TEST(channel_acceptor, version_rule_then_the_delegate_decide) {
    // The checks run in a fixed order: properties that do not parse, then the major version, then
    // the delegate. Hence asked is 0 wherever an earlier check refuses. A minor version may
    // differ: 1.7 is accepted by 1.0, while 2.0 is not. Codes from 0xFE000000 up are the range SSH
    // leaves for private use.
    struct row_t {
        const char* what;
        std::string data;
        std::exception_ptr refusal;
        std::uint32_t reason;  // 0: accepted
        std::string description;
        int asked;
    } rows[] = {
        {"same major, other minor", client_properties(1, 7), nullptr, 0, "", 1},
        {"other major", client_properties(2, 0), nullptr, 0xFE000002u,
         "incompatible protocol versions: uplink 1.0 client 2.0", 0},
        {"no properties", "", nullptr, 0xFE000001u, "channel type specific data invalid", 0},
        {"not a message", "\xff\xff\xff", nullptr, 0xFE000001u, "channel type specific data invalid", 0},
        {"refused by the service", client_properties(1, 0), std::make_exception_ptr(std::runtime_error("busy")), 1,
         "busy", 1},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own store and link, so the packet counts start from nothing and no
        // earlier channel interferes.
        scripted_store_t fixture;
        const auto added = fixture.add("L", 1);
        service_t service;
        service.refusal = row.refusal;
        tn::channel::channel_acceptor_t acceptor(service, fixture.io, *fixture.store, echo);
        // 9 is the number the peer chose for its end of the channel.
        added.transport->deliver(channel_open_packet(echo.type_name, 9, row.data));
        fixture.settle();
        EXPECT_EQ(service.asked, row.asked);
        if (row.reason == 0) {
            const auto confirmations = added.transport->sent_of(messages::channel_open_confirmation);
            ASSERT_EQ(confirmations.size(), 1u);
            // The uplink's own version follows the fixed fields: 08 01 10 00.
            EXPECT_THAT(confirmations[0], EndsWith(std::string("\x08\x01\x10\x00", 4)));
            EXPECT_EQ(service.streams.size(), 1u);
            continue;
        }
        const auto failures = added.transport->sent_of(messages::channel_open_failure);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(parse_open_failure(failures[0]).reason, row.reason);
        EXPECT_EQ(parse_open_failure(failures[0]).description, row.description);
        EXPECT_TRUE(service.streams.empty());
    }
}

TEST(channel_acceptor, accepted_channel_holds_its_link_until_the_stream_goes) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    service_t service;
    tn::channel::channel_acceptor_t acceptor(service, fixture.io, *fixture.store, echo);
    added.transport->deliver(channel_open_packet(echo.type_name, 9, client_properties(1, 0)));
    fixture.settle();
    ASSERT_EQ(service.streams.size(), 1u);
    // An idle link is erased after 30 units of time, as the last test shows, so being alive at 100
    // means that the channel holds it.
    fixture.advance_to(100);
    EXPECT_EQ(fixture.size(), 1u);

    service.streams.clear();
    // No settle comes in between: destroying the stream sends the close at once, addressed to the
    // peer's number 9.
    const auto closes = added.transport->sent_of(messages::channel_close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], channel_close_packet(9));
    // The idle time starts anew when the stream goes, at 100: the link is still there at 129 and
    // is erased at 130.
    fixture.advance_to(129);
    EXPECT_EQ(fixture.size(), 1u);
    fixture.advance_to(130);
    EXPECT_EQ(fixture.size(), 0u);
}

// The store erases an idle link: the acceptor's record goes at once, the link only in a later
// turn. A request the connection hands over in between must find no record.
TEST(channel_acceptor, request_between_erasure_and_destruction_reaches_no_removed_record) {
    scripted_store_t fixture;
    const auto added = fixture.add("L", 1);
    service_t service;
    tn::channel::channel_acceptor_t acceptor(service, fixture.io, *fixture.store, echo);
    // Unused since time 0, the link reaches its idle limit at 30 and leaves the store.
    fixture.advance_to(30);
    ASSERT_EQ(fixture.size(), 0u);
    // Delivered before the next settle, while the link object still exists although the store no
    // longer counts it. Settling first would close the gap this test is about.
    added.transport->deliver(channel_open_packet(echo.type_name, 9, client_properties(1, 0)));
    EXPECT_TRUE(
        fixture.log.has("0 Link L: no channel acceptors are registered for channel echo@tarnd.example; rejecting"));
    fixture.settle();
    EXPECT_EQ(service.asked, 0);
    EXPECT_TRUE(service.streams.empty());
    // 11 is the SSH disconnect code for "by application", so the link ended on purpose and not
    // because of the late request.
    EXPECT_EQ(added.transport->disconnect_reason(), 11u);
}

}  // namespace
