// The message stream of a link channel, over a scripted transport.
#include "scripted_store.hpp"
#include "support/delivery_bursts.hpp"

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/channel_properties.hpp"
#include "tn/util/exception.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "vl/ssh/connection/messages.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace messages = vl::ssh::connection::messages;
using tn::link::link_store_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const tn::channel::channel_descriptor_t echo{"echo@tarnd.example", 1, 0};

// Accepts every channel but has room for one stream; a second would replace, and so destroy, the
// first.
struct keep_streams_t : tn::channel::channel_acceptor_t::delegate_t {
    std::unique_ptr<tn::io::message_stream_t> stream;
    std::exception_ptr check_channel(link_store_t::iterator) override { return nullptr; }
    void on_channel(link_store_t::iterator, std::unique_ptr<tn::io::message_stream_t> accepted) override {
        stream = std::move(accepted);
    }
};

// One channel accepted on link L; the peer's channel id is 9, ours 0.
struct open_channel_t {
    // The order matters: the link comes from the store, and the acceptor refers to both the
    // service and the store. Destruction runs the other way, so the acceptor and the stream are
    // gone before the store.
    scripted_store_t fixture;
    scripted_store_t::added_t link = fixture.add("L", 1);
    keep_streams_t service;
    tn::channel::channel_acceptor_t acceptor{service, fixture.io, *fixture.store, echo};

    open_channel_t() {
        link.transport->deliver(channel_open_packet(echo.type_name, 9, tn::channel::make_client_properties(echo)));
        // The channel is only accepted once the posted work has run, so the stream exists from
        // here on.
        fixture.settle();
    }
    // Valid only while the service holds a stream; tests that reset it must not call this or
    // stream_link afterwards.
    tn::io::message_stream_t& stream() { return *service.stream; }
    tn::link::link_t& stream_link() { return static_cast<tn::link::channel_message_stream_t&>(*service.stream).link(); }
    void peer_sends(const std::string& bytes) { link.transport->deliver(channel_data_packet(0, bytes)); }
};

// What one receive delivered.
struct received_t {
    bool called = false;
    std::string message;
    std::optional<std::string> error;

    tn::io::message_stream_t::read_handler_t handler() {
        // The handler points back at this object, which therefore has to outlive the receive. The
        // bytes are copied so that they can be checked after the handler has returned.
        return [this](std::exception_ptr e, boost::asio::const_buffer bytes) {
            called = true;
            message.assign(static_cast<const char*>(bytes.data()), bytes.size());
            if (e) {
                error = tn::util::exception_message(e);
            }
        };
    }
};

TEST(channel_stream, early_messages_come_out_in_order_from_posted_deliveries) {
    open_channel_t channel;
    ASSERT_TRUE(channel.service.stream);
    // Both messages travel in one data packet, so the stream has to split them by their framing,
    // and they arrive before anyone has asked.
    channel.peer_sends(framed("one") + framed("two"));
    channel.fixture.settle();
    for (const char* expected : {"one", "two"}) {
        received_t received;
        channel.stream().receive(received.handler());
        // Even with a message at hand, the handler does not run inside receive but from work
        // posted for later, so a caller need not expect to be re-entered.
        EXPECT_FALSE(received.called);
        channel.fixture.settle();
        EXPECT_TRUE(received.called);
        EXPECT_EQ(received.message, expected);
        EXPECT_FALSE(received.error);
    }
}

// A user that asks for the next message from inside the handler of each, and may destroy
// the stream from inside one.
struct rearming_reader_t {
    rearming_reader_t(open_channel_t& of, std::optional<std::size_t> destroyed_at)
        : channel(of), destroy_at(destroyed_at) {}

    open_channel_t& channel;
    // Counts from zero: with 2, the stream is destroyed in the handler of the third message.
    // Without a value it is never destroyed.
    std::optional<std::size_t> destroy_at;
    std::vector<std::string> taken;
    std::optional<std::string> error;

    void arm() {
        channel.stream().receive([this](std::exception_ptr e, boost::asio::const_buffer bytes) {
            if (e) {
                error = tn::util::exception_message(e);
                return;
            }
            // Copied before the next receive is armed or the stream destroyed, as either may end
            // the life of the buffer.
            taken.emplace_back(static_cast<const char*>(bytes.data()), bytes.size());
            if (destroy_at && taken.size() == *destroy_at + 1) {
                // This destroys the stream whose handler is running. The handler has to return at
                // once, since arming again would go through the null pointer.
                channel.service.stream.reset();
                return;
            }
            // Arming from within the handler does not recurse, because receive does not call back
            // before it returns. After an error the reader stops instead.
            arm();
        });
    }
};

TEST(channel_stream, queued_messages_reach_a_rearming_user_in_order_a_bounded_number_per_turn) {
    using stream_t = tn::link::channel_message_stream_t;
    // The bursts are laid out around the per-turn bound, so they cover the delivery that has to be
    // carried over to another turn.
    for (const tn::test::delivery_burst_t& c : tn::test::delivery_bursts(stream_t::max_deliveries_per_turn)) {
        open_channel_t channel;
        std::vector<std::string> expected;
        std::string bytes;
        for (std::size_t i = 0; i < c.messages; ++i) {
            expected.push_back("message " + std::to_string(i));
            bytes += framed(expected.back());
        }
        channel.peer_sends(bytes);
        channel.fixture.settle();
        rearming_reader_t reader{channel, c.destroy_at};
        reader.arm();
        EXPECT_TRUE(reader.taken.empty()) << c.name << ": never inside receive";
        // An io context that ran out of work stays stopped until restarted. run_one then runs a
        // single handler, which is one delivery turn. It may hand over no more than the bound: a
        // burst of the bound plus one leaves its last message to the settle below.
        channel.fixture.io.restart();
        channel.fixture.io.run_one();
        EXPECT_EQ(reader.taken.size(), std::min(c.taken(), stream_t::max_deliveries_per_turn)) << c.name;
        channel.fixture.settle();
        // When the stream is destroyed midway, only the messages up to that point are expected.
        expected.resize(c.taken());
        EXPECT_EQ(reader.taken, expected) << c.name;
        EXPECT_FALSE(reader.error) << c.name;
        // Destroying the stream closes the channel, exactly once; reading it empty does not.
        EXPECT_EQ(channel.link.transport->sent_of(messages::channel_close).size(), c.destroy_at ? 1u : 0u) << c.name;
        // This holds for the destroyed stream too: messages it never handed over must give back
        // what they took from the budget.
        EXPECT_EQ(channel.fixture.store->receive_budget(link_store_t::link_origin_t::made_here).used(), 0u)
            << c.name << ": nothing unread is counted";
    }
}

TEST(channel_stream, close_reaches_a_waiting_receive_and_every_later_call) {
    open_channel_t channel;
    received_t waiting;
    channel.stream().receive(waiting.handler());
    channel.link.transport->deliver(channel_close_packet(0));
    channel.fixture.settle();
    ASSERT_TRUE(waiting.called);
    ASSERT_TRUE(waiting.error);
    EXPECT_THAT(*waiting.error, HasSubstr("Channel has been closed"));

    std::optional<std::string> sent;
    channel.stream().send({boost::asio::buffer("late", 4)},
                          [&sent](std::exception_ptr e) { sent = tn::util::exception_message(e); });
    received_t later;
    channel.stream().receive(later.handler());
    // Calls on a closed channel fail through their handlers like any other outcome, and never from
    // within the call.
    EXPECT_FALSE(sent);
    channel.fixture.settle();
    // The stream remembers why it ended, so the waiting receive and both later calls report the
    // same text.
    EXPECT_EQ(sent, waiting.error);
    EXPECT_EQ(later.error, waiting.error);
    // The channel was closed by the peer: the stream's destruction sends nothing more.
    const std::size_t closes = channel.link.transport->sent_of(messages::channel_close).size();
    channel.service.stream.reset();
    EXPECT_EQ(channel.link.transport->sent_of(messages::channel_close).size(), closes);
}

TEST(channel_stream, messages_queued_before_the_close_come_first) {
    open_channel_t channel;
    channel.peer_sends(framed("before"));
    // The close arrives while the message is still unread. It must not discard it: the first
    // receive gets the data, and only the next one gets the error.
    channel.link.transport->deliver(channel_close_packet(0));
    channel.fixture.settle();
    received_t first;
    channel.stream().receive(first.handler());
    channel.fixture.settle();
    EXPECT_EQ(first.message, "before");
    EXPECT_FALSE(first.error);
    received_t second;
    channel.stream().receive(second.handler());
    channel.fixture.settle();
    ASSERT_TRUE(second.error);
    EXPECT_THAT(*second.error, HasSubstr("Channel has been closed"));
}

TEST(channel_stream, sends_go_out_framed_and_complete_once_queued) {
    open_channel_t channel;
    bool completed = false;
    // Each buffer is a message of its own and gets its own frame; they are not joined into one.
    channel.stream().send({boost::asio::buffer("ab", 2), boost::asio::buffer("cde", 3)},
                          [&completed](std::exception_ptr e) {
                              EXPECT_FALSE(e);
                              completed = true;
                          });
    // Queued or not, completion is reported from a later turn and not from inside send.
    EXPECT_FALSE(completed);
    channel.fixture.settle();
    EXPECT_TRUE(completed);
    std::string written;
    for (const std::string& payload : channel.link.transport->sent_of(messages::channel_data)) {
        written += payload.substr(9);  // number, recipient, length
    }
    // The data is joined before comparing, since how it is cut into packets is not part of the
    // contract.
    EXPECT_EQ(written, framed("ab") + framed("cde"));
}

// Lets the peer grant more window: message number, the channel number on the receiving side, and
// the bytes to add.
std::string window_adjust_packet(std::uint32_t recipient, std::uint32_t add) {
    std::string payload;
    vl::ssh::util::write_byte(payload, messages::channel_window_adjust);
    vl::ssh::util::write_uint32(payload, recipient);
    vl::ssh::util::write_uint32(payload, add);
    return payload;
}

// The window that our side has given back to the peer so far.
std::uint64_t window_given_back(const transport_script_t& transport) {
    std::uint64_t sum = 0;
    for (const std::string& payload : transport.sent_of(messages::channel_window_adjust)) {
        vl::ssh::util::in_payload_t in(payload.data(), payload.size());
        // The message number and the recipient are read only to get past them; the third field is
        // the amount.
        in.read_byte();
        in.read_uint32();
        sum += in.read_uint32();
    }
    return sum;
}

std::string channel_data_sent(const transport_script_t& transport) {
    std::string written;
    for (const std::string& payload : transport.sent_of(messages::channel_data)) {
        written += payload.substr(9);  // number, recipient, length
    }
    return written;
}

TEST(channel_stream, a_send_above_the_links_output_mark_completes_only_when_the_output_drains) {
    open_channel_t channel;
    bool small = false;
    channel.stream().send({boost::asio::buffer("ab", 2)}, [&small](std::exception_ptr e) {
        EXPECT_FALSE(e);
        small = true;
    });
    channel.fixture.settle();
    EXPECT_TRUE(small) << "below the mark a send completes at once";

    // The peer's window takes 192 KiB of it; the rest waits on the link, above the mark.
    const std::string big(3 * vl::ssh::connection::connection_t::output_high_water_mark / 2, 'b');
    bool done = false;
    channel.stream().send({boost::asio::buffer(big)}, [&done](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    channel.fixture.settle();
    // Settling is not enough here: the handler is held back while the link has too much output
    // waiting, and that is what slows the sender down.
    EXPECT_FALSE(done);
    EXPECT_TRUE(channel.stream_link().output_congested());

    // The peer opens its window and reads: the transport drains as it writes.
    channel.link.transport->deliver(window_adjust_packet(0, 4 << 20));
    // The output may need several rounds of writing and draining. The cap turns a send that never
    // completes into a failed check instead of an endless loop.
    for (int round = 0; round < 20 && !done; ++round) {
        channel.fixture.settle();
        // The scripted transport is made to report by hand that its output has drained, which is
        // the event a held-back send waits for.
        channel.link.transport->delegate->output_drained();
        channel.fixture.settle();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(channel_data_sent(*channel.link.transport), framed("ab") + framed(big));
}

// A peer that sends messages filling one data packet of the largest size we accept whenever
// its window allows.
struct window_bound_peer_t {
    // The same values our side announces when it opens a channel with default parameters, so the
    // peer stays within the protocol.
    static constexpr std::size_t packet = vl::ssh::connection::channel_params_t::default_max_packet_size;
    static constexpr std::uint64_t initial_window = vl::ssh::connection::channel_params_t::default_window_size;

    open_channel_t& channel;
    std::uint64_t sent = 0;
    int messages_sent = 0;

    // Four bytes are left for the frame header, so a framed message fills the packet exactly. The
    // letter shows the order: message 0 is all a, message 25 all z, and message 26 starts again at
    // a.
    static std::string message(int index) { return std::string(packet - 4, static_cast<char>('a' + index % 26)); }

    void send_while_it_may() {
        // What may still be sent is the initial window plus all that was given back, less what was
        // sent. It cannot go below zero, as a packet is sent only if it fits. With room for two
        // packets, two go out and the loop ends unless window came back. The cap of 200 ends it if
        // the window is never withheld.
        for (int i = 0; i < 200 && initial_window + window_given_back(*channel.link.transport) - sent >= packet; ++i) {
            channel.peer_sends(framed(message(messages_sent)));
            sent += packet;
            ++messages_sent;
            // Settling after each packet lets a window adjustment go out before the next check.
            channel.fixture.settle();
        }
    }
};

TEST(channel_stream, unread_messages_beyond_the_backlog_withhold_the_window_until_they_are_taken) {
    open_channel_t channel;
    using stream_t = tn::link::channel_message_stream_t;
    // Nobody takes the messages.
    window_bound_peer_t peer{channel};
    peer.send_while_it_may();
    // The peer was kept sending up to the bound, and no further than it and one window.
    EXPECT_GT(peer.sent, stream_t::input_backlog_limit);
    // Once the unread messages pass the limit no more window is given. The message that passes it
    // may overshoot by a packet, and the window already granted can still be used up, hence the
    // two extra terms.
    EXPECT_LE(peer.sent, stream_t::input_backlog_limit + peer.packet + peer.initial_window);
    const int withheld_at = peer.messages_sent;

    // Taking the messages gives the window back, and the peer sends again.
    for (int taken = 0; taken < withheld_at; ++taken) {
        received_t received;
        channel.stream().receive(received.handler());
        channel.fixture.settle();
        ASSERT_TRUE(received.called) << taken;
        ASSERT_EQ(received.message, peer.message(taken)) << taken;
    }
    peer.send_while_it_may();
    // Had the window stayed withheld, the second call would have sent nothing and the count would
    // be the same.
    EXPECT_GT(peer.messages_sent, withheld_at);
}

TEST(channel_stream, a_backlog_taken_in_bursts_by_a_rearming_user_reads_on_in_order) {
    open_channel_t channel;
    window_bound_peer_t peer{channel};
    peer.send_while_it_may();
    const int withheld_at = peer.messages_sent;
    // Makes sure that the backlog really passed the limit; otherwise the window was never withheld
    // and the rest would prove nothing.
    ASSERT_GT(channel.fixture.store->receive_budget(link_store_t::link_origin_t::made_here).used(),
              tn::link::channel_message_stream_t::input_backlog_limit);

    rearming_reader_t reader{channel, std::nullopt};
    reader.arm();
    // A single settle runs as many delivery turns as the backlog takes, each going on where the
    // last one stopped.
    channel.fixture.settle();
    ASSERT_EQ(reader.taken.size(), static_cast<std::size_t>(withheld_at));
    EXPECT_EQ(channel.fixture.store->receive_budget(link_store_t::link_origin_t::made_here).used(), 0u);
    // The window came back: what the peer sends now reaches the waiting user as it comes.
    peer.send_while_it_may();
    EXPECT_GT(peer.messages_sent, withheld_at);
    ASSERT_EQ(reader.taken.size(), static_cast<std::size_t>(peer.messages_sent));
    for (int i = 0; i < peer.messages_sent; ++i) {
        ASSERT_EQ(reader.taken[static_cast<std::size_t>(i)], peer.message(i)) << i;
    }
}

TEST(channel_stream, unread_messages_count_towards_the_receive_budgets_until_they_are_taken) {
    open_channel_t channel;
    // Each unread message is charged its length plus a fixed overhead, so a flood of tiny messages
    // is not free.
    const std::size_t kept = 10000 + tn::link::channel_message_stream_t::message_overhead;
    for (int i = 0; i < 3; ++i) {
        channel.peer_sends(framed(std::string(10000, static_cast<char>('a' + i))));
        channel.fixture.settle();
    }
    // The same amount shows at both levels: the link's own budget, and the store's budget for
    // links of this origin.
    EXPECT_EQ(channel.stream_link().receive_budget().used(), 3 * kept);
    EXPECT_EQ(channel.fixture.store->receive_budget(link_store_t::link_origin_t::made_here).used(), 3 * kept)
        << "the link's budget draws on the store's";
    for (int taken = 1; taken <= 3; ++taken) {
        received_t received;
        channel.stream().receive(received.handler());
        channel.fixture.settle();
        ASSERT_TRUE(received.called);
        // Each message gives back its full charge when it is taken: after the first, 2 * kept
        // remain, and after the third, nothing.
        EXPECT_EQ(channel.stream_link().receive_budget().used(), (3 - taken) * kept);
    }
    EXPECT_EQ(channel.fixture.store->receive_budget(link_store_t::link_origin_t::made_here).used(), 0u);
}

TEST(channel_stream, destroying_an_open_stream_closes_the_channel_and_frees_the_link) {
    open_channel_t channel;
    // Past the 30 units after which an idle link is erased: the open stream alone keeps it, though
    // no data flows.
    channel.fixture.advance_to(40);
    EXPECT_EQ(channel.fixture.size(), 1u);
    channel.fixture.log.clear();
    channel.service.stream.reset();
    EXPECT_TRUE(channel.fixture.log.has("0 Link L: closing channel"));
    // Checked without settling, as the destructor sends the close itself, addressed to the peer's
    // number 9.
    EXPECT_THAT(channel.link.transport->sent_of(messages::channel_close), ElementsAre(channel_close_packet(9)));
    // The idle time runs from the destruction at 40, so the link is erased at 70 and not a unit
    // earlier.
    channel.fixture.advance_to(69);
    EXPECT_EQ(channel.fixture.size(), 1u);
    channel.fixture.advance_to(70);
    EXPECT_EQ(channel.fixture.size(), 0u);
}

TEST(channel_stream, link_failure_ends_the_stream_and_releases_the_link) {
    open_channel_t channel;
    received_t waiting;
    channel.stream().receive(waiting.handler());
    channel.link.transport->fail();
    // Nothing is settled before this check: a failing link ends the waiting receive from within
    // the failure, unlike a close sent by the peer, which is settled first above.
    ASSERT_TRUE(waiting.called);
    ASSERT_TRUE(waiting.error);
    EXPECT_THAT(*waiting.error, ::testing::StartsWith("SSH connection: "));
    // The stream's reference was the last one: the closed link is gone.
    EXPECT_EQ(channel.fixture.size(), 0u);
    // The user still holds the stream after its link has left the store, and dropping it then must
    // not reach for that link. The settle runs whatever the destructor may have posted.
    channel.service.stream.reset();
    channel.fixture.settle();
}

}  // namespace
