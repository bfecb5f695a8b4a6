// The receive budgets of the links in a store, on a manual clock, with small pools: what a
// message holds as its bytes arrive, the share of one source address, the pools of links made
// here and accepted links, the largest message of a channel and the deadline of a stalled one.
// A channel reads a step of 64 KiB only with room for all of it, so one that waits may hold up
// to a step less than the room it found.
#include "scripted_store.hpp"

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/channel_properties.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "tn/util/exception.hpp"
#include "vl/ssh/connection/messages.hpp"

#include <boost/asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace messages = vl::ssh::connection::messages;
using tn::link::link_store_t;
using origin_t = link_store_t::link_origin_t;

constexpr std::uint32_t largest_message = 1 << 20;
const tn::channel::channel_descriptor_t echo{"echo@tarnd.example", 1, 0, largest_message};

constexpr std::size_t kib = 1024;
// What the budgets count of a message: its bytes beyond the framing's first buffer.
constexpr std::size_t first_buffer = 4096;

const link_store_t::budget_limits_t small_limits{256 * kib, 256 * kib, 128 * kib};

std::string le32(std::uint32_t value) {
    return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
            static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
}

struct keep_streams_t : tn::channel::channel_acceptor_t::delegate_t {
    std::map<link_store_t::iterator::pointer, std::unique_ptr<tn::io::message_stream_t>> streams;
    std::exception_ptr check_channel(link_store_t::iterator) override { return nullptr; }
    void on_channel(link_store_t::iterator link, std::unique_ptr<tn::io::message_stream_t> accepted) override {
        streams[&*link] = std::move(accepted);
    }
};

// Links of one store, each with one echo channel (ours is number 0, the peer's 9) whose peer
// sends the start of one message.
struct budget_fixture_t {
    scripted_store_t fixture{small_limits};
    keep_streams_t service;
    tn::channel::channel_acceptor_t acceptor{service, fixture.io, *fixture.store, echo};
    std::vector<scripted_store_t::added_t> links;

    // The link's number among those added.
    std::size_t add(origin_t origin, const std::string& source) {
        const std::uint32_t number = static_cast<std::uint32_t>(links.size());
        links.push_back(
            fixture.add("L" + std::to_string(number), number + 1, origin, boost::asio::ip::make_address(source)));
        links.back().transport->deliver(
            channel_open_packet(echo.type_name, 9, tn::channel::make_client_properties(echo)));
        fixture.settle();
        return number;
    }

    // The length field announcing `announced` bytes, then `sent` bytes of the body, in
    // packets of the largest size a channel takes.
    void send(std::size_t link, std::uint32_t announced, std::size_t sent) {
        send_bytes(link, le32(announced) + std::string(sent, 'm'));
    }

    void send_bytes(std::size_t link, const std::string& bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += 32 * kib) {
            links[link].transport->deliver(channel_data_packet(0, bytes.substr(offset, 32 * kib)));
            fixture.settle();
        }
    }

    tn::link::link_t& link(std::size_t number) const { return links[number].position->second->link(); }
    std::size_t held(std::size_t number) const { return link(number).receive_budget().used(); }
    bool closed(std::size_t number) const { return !links[number].transport->sent_of(messages::channel_close).empty(); }

    // The message the channel received, if one came whole; a receive stays pending until one
    // comes.
    std::optional<std::size_t> received(std::size_t number) {
        const auto found = service.streams.find(&*links[number].position);
        if (found == service.streams.end() || !found->second) {
            return std::nullopt;
        }
        if (receiving.insert(number).second) {
            found->second->receive([this, number](std::exception_ptr error, boost::asio::const_buffer message) {
                if (!error) {
                    arrived[number] = message.size();
                }
            });
        }
        fixture.settle();
        const auto size = arrived.find(number);
        return size == arrived.end() ? std::nullopt : std::optional<std::size_t>(size->second);
    }

    std::set<std::size_t> receiving;
    std::map<std::size_t, std::size_t> arrived;
};

TEST(link_budgets, a_message_holds_what_arrived_within_the_share_of_its_address_and_the_pool_of_its_origin) {
    struct sender_t {
        origin_t origin;
        std::string source;
        std::uint32_t announced;
        std::size_t sent;
        // "whole" (received), "waits" (holding at most `most_held`) or "ended" (holding nothing).
        std::string outcome;
        std::size_t most_held = 0;
    };
    struct case_t {
        std::string name;
        std::vector<sender_t> senders;  // in the order they send
    };
    const std::size_t share = small_limits.peer;
    const std::vector<case_t> cases = {
        {"a length field alone holds nothing",
         {{origin_t::accepted, "127.0.0.1", tn::link::link_t::default_largest_message, 0, "ended"},
          {origin_t::accepted, "127.0.0.1", largest_message, 0, "waits", 0},
          {origin_t::made_here, "0.0.0.0", largest_message, 0, "waits", 0}}},
        {"the bytes beyond the first buffer are held as they arrive",
         {{origin_t::accepted, "127.0.0.1", largest_message, 100 * kib, "waits", 100 * kib + 4 - first_buffer},
          {origin_t::made_here, "0.0.0.0", largest_message, 50 * kib, "waits", 50 * kib + 4 - first_buffer}}},
        {"a length above the channel's largest message ends it before its body is held",
         {{origin_t::accepted, "127.0.0.1", largest_message + 1, 100 * kib, "ended"},
          {origin_t::accepted, "127.0.0.1", largest_message, 100 * kib, "waits", 100 * kib + 4 - first_buffer}}},
        {"one address holds at most its share; another address is served",
         {{origin_t::accepted, "127.0.0.1", largest_message, 180 * kib, "waits", share},
          {origin_t::accepted, "127.0.0.1", 100 * kib, 100 * kib, "waits", 0},
          {origin_t::accepted, "127.0.0.2", 100 * kib, 100 * kib, "whole"}}},
        {"accepted links that fill their pool leave links made here served",
         {{origin_t::accepted, "127.0.0.1", largest_message, 180 * kib, "waits", share},
          {origin_t::accepted, "127.0.0.2", largest_message, 180 * kib, "waits", share},
          {origin_t::accepted, "127.0.0.3", largest_message, 180 * kib, "waits", share},
          {origin_t::accepted, "127.0.0.4", 100 * kib, 100 * kib, "waits", 0},
          {origin_t::made_here, "0.0.0.0", 100 * kib, 100 * kib, "whole"}}},
        {"links made here that fill their pool leave accepted links served",
         {{origin_t::made_here, "0.0.0.0", largest_message, 180 * kib, "waits", 180 * kib},
          {origin_t::made_here, "0.0.0.0", largest_message, 180 * kib, "waits", 256 * kib - 176 * kib},
          {origin_t::accepted, "127.0.0.1", 100 * kib, 100 * kib, "whole"}}},
    };
    for (const case_t& c : cases) {
        budget_fixture_t budgets;
        for (const sender_t& sender : c.senders) {
            budgets.send(budgets.add(sender.origin, sender.source), sender.announced, sender.sent);
        }
        for (std::size_t i = 0; i < c.senders.size(); ++i) {
            const sender_t& sender = c.senders[i];
            const std::string row = c.name + ", sender " + std::to_string(i);
            if (sender.outcome == "whole") {
                EXPECT_EQ(budgets.received(i), std::optional<std::size_t>(sender.announced)) << row;
                continue;
            }
            EXPECT_EQ(budgets.closed(i), sender.outcome == "ended") << row;
            if (sender.outcome == "waits") {
                EXPECT_LE(budgets.held(i), sender.most_held) << row;
                EXPECT_EQ(budgets.received(i), std::nullopt) << row;
            } else {
                EXPECT_EQ(budgets.held(i), 0u) << row;
            }
        }
        for (const origin_t origin : {origin_t::accepted, origin_t::made_here}) {
            EXPECT_LE(budgets.fixture.store->receive_budget(origin).used(), 256 * kib) << c.name;
        }
    }
}

TEST(link_budgets, a_large_message_that_receives_nothing_for_30_s_ends_its_channel_and_gives_its_bytes_back) {
    // Two links of one address: the first holds its share with a message that stalls; the
    // second's message, begun 20 s later, waits for that room and is received once the stalled
    // one has been ended. A message that moves on, a kilobyte a second, is not ended.
    budget_fixture_t budgets;
    const std::size_t stalled = budgets.add(origin_t::accepted, "127.0.0.1");
    budgets.send(stalled, largest_message, 180 * kib);
    const std::size_t moving = budgets.add(origin_t::made_here, "0.0.0.0");
    budgets.send(moving, largest_message, 0);
    std::optional<std::size_t> waiting;
    for (int second = 1; second <= 40; ++second) {
        budgets.fixture.advance_to(second);
        budgets.send_bytes(moving, std::string(kib, 'k'));
        if (second == 20) {
            waiting = budgets.add(origin_t::accepted, "127.0.0.1");
            budgets.send(*waiting, 100 * kib, 100 * kib);
            ASSERT_GT(budgets.held(stalled), 64 * kib);
            ASSERT_EQ(budgets.received(*waiting), std::nullopt) << "the share is full";
        }
        if (second == 29) {
            EXPECT_FALSE(budgets.closed(stalled)) << "29 s after its last byte";
        }
    }
    EXPECT_TRUE(budgets.closed(stalled)) << "40 s after its last byte";
    EXPECT_TRUE(budgets.fixture.log.has(
        "1 Link L0: channel echo@tarnd.example ends: an unfinished message received no byte for 30 s"));
    EXPECT_EQ(budgets.held(stalled), 0u);
    EXPECT_EQ(budgets.received(*waiting), std::optional<std::size_t>(100 * kib));
    EXPECT_FALSE(budgets.closed(*waiting));
    EXPECT_FALSE(budgets.closed(moving)) << "its message moves on";
}

}  // namespace
