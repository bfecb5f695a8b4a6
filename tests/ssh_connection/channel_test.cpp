// Channels over a connection with a fake transport: windows in both directions, data beyond
// what was announced, extended data, ids, closing, requests and output back-pressure.
#include "connection_fixture.hpp"

#include "vl/ssh/error.hpp"

#include <boost/asio/read.hpp>

namespace {

using vl::ssh::error_t;
using vl::ssh::make_error_code;

class channel_test : public connection_fixture_t {};

// Picks the WINDOW_ADJUST messages (type 93) out of all payloads sent so far and returns their
// byte counts in order. The field skipped is the recipient's channel id.
std::vector<std::uint32_t> window_adjusts(const transport_script_t& transport) {
    std::vector<std::uint32_t> adds;
    for (const auto& payload : transport.sent) {
        if (static_cast<unsigned char>(payload[0]) == 93) {
            auto in = fields_of(payload);
            in.read_uint32();
            adds.push_back(in.read_uint32());
        }
    }
    return adds;
}

std::string data_message(std::uint32_t local_id, std::size_t size, char fill = 'd') {
    return message(94, {local_id, std::string(size, fill)});
}

// Reads everything buffered so far in reads of at most `chunk` bytes.
std::size_t read_all(boost::asio::io_context& io, vl::ssh::connection::subchannel_t& stream, std::size_t total,
                     std::size_t chunk) {
    // Stops early when a read does not finish at once, which means nothing is buffered, or when it
    // fails, so the result can be less than total. Without restart(), poll() would do nothing once
    // the io_context has run out of work.
    std::vector<char> buffer(chunk);
    std::size_t read = 0;
    while (read < total) {
        completion_t c;
        stream.async_read_some(boost::asio::buffer(buffer.data(), std::min(chunk, total - read)), c.handler());
        io.restart();
        io.poll();
        if (!c.done || c.error) {
            break;
        }
        read += c.bytes;
    }
    return read;
}

TEST_F(channel_test, window_is_given_back_after_half_of_it_was_read) {
    struct row_t {
        std::size_t read;
        std::vector<std::uint32_t> adjusts;
    };
    // The window is 196608 bytes, four packets of 49152, and half of it is 98304. One byte less
    // read gives nothing back; reading everything gives it back in two halves, after the second
    // and the fourth read.
    for (const row_t& row : {row_t{98303, {}}, row_t{98304, {98304}}, row_t{196608, {98304, 98304}}}) {
        auto channel = open();
        transport->sent.clear();
        transport->deliver(data_message(0, 49152));
        transport->deliver(data_message(0, 49152));
        transport->deliver(data_message(0, 49152));
        transport->deliver(data_message(0, 49152));
        EXPECT_EQ(read_all(io, *channel, row.read, 49152), row.read);
        EXPECT_EQ(window_adjusts(*transport), row.adjusts) << row.read;
        // Both sides have to close before local id 0 is free again; the next row addresses its
        // data to id 0.
        channel.reset();
        transport->deliver(message(97, {0u}));
    }
}

TEST_F(channel_test, data_beyond_the_window_or_maximum_packet_ends_the_connection) {
    struct row_t {
        std::vector<std::size_t> sizes;  // the last one breaks the limit
    };
    // The first two rows break the packet limit of 49152, the second by a single byte. The third
    // fills the window with four full packets, 196608 bytes, and goes one byte over.
    for (const row_t& row : {row_t{{70000}}, row_t{{49153}}, row_t{{49152, 49152, 49152, 49152, 1}}}) {
        // A row ends its connection, so the next one needs a new transport, an empty failure list
        // and a new connection, built here by hand.
        connection_fixture_t::TearDown();
        transport = std::make_shared<transport_script_t>();
        failures.clear();
        connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_t>(transport));
        connection->start(this);
        auto channel = open();
        for (std::size_t size : row.sizes) {
            transport->deliver(data_message(0, size));
        }
        ASSERT_TRUE(transport->disconnected);
        EXPECT_EQ(transport->disconnected->first, 2u);
        EXPECT_EQ(transport->disconnected->second,
                  "ssh-connection: Channel data beyond the window or the maximum packet size");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], make_error_code(error_t::protocol_error));
        completion_t read;
        std::vector<char> buffer(1 << 20);
        channel->async_read_some(boost::asio::buffer(buffer), read.handler());
        poll();
        // What arrived within the limits is still there; nothing of the offending message is.
        std::size_t total = 0;
        for (std::size_t i = 0; i + 1 < row.sizes.size(); ++i) {
            total += row.sizes[i];
        }
        EXPECT_EQ(read.bytes, std::min<std::size_t>(total, 1 << 20));
    }
}

TEST_F(channel_test, writes_are_cut_to_the_remote_window_and_maximum_packet) {
    auto channel = open(7, 60000, 49152);
    const std::string data(100000, 'w');
    completion_t first, second;
    const std::size_t before = transport->sent.size();
    channel->async_write_some(boost::asio::buffer(data), first.handler());
    channel->async_write_some(boost::asio::buffer(data), second.handler());
    poll();
    // One write takes what the window allows, in messages of at most the maximum packet.
    EXPECT_EQ(first.bytes, 60000u);
    EXPECT_FALSE(second.done);
    std::vector<std::size_t> sizes;
    for (std::size_t i = before; i < transport->sent.size(); ++i) {
        auto in = fields_of(transport->sent[i]);
        EXPECT_EQ(in.read_uint32(), 7u);
        sizes.push_back(in.read_string().size());
    }
    // 60000 bytes of window make one full packet of 49152 and a rest of 10848; the other 40000
    // bytes of the data are left to the caller.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{49152, 10848}));
    // The window is used up, which keeps the second write waiting. These 30000 bytes let it finish
    // with just as many, in one message.
    transport->deliver(message(93, {0u, 30000u}));
    poll();
    EXPECT_TRUE(second.done);
    EXPECT_EQ(second.bytes, 30000u);
    const std::string sent = last_sent();
    auto in = fields_of(sent);
    EXPECT_EQ(in.read_uint32(), 7u);
    EXPECT_EQ(in.read_string().size(), 30000u);
}

TEST_F(channel_test, one_write_takes_at_most_a_burst_and_channels_take_turns_after_a_drain) {
    using vl::ssh::connection::channel_impl_t;
    // The largest possible window on both channels, so nothing but the burst limit and the output
    // mark holds a write back.
    auto a = open(7, 0xFFFFFFFFu, 32768);
    auto b = open(8, 0xFFFFFFFFu, 32768);
    const std::string data(4 << 20, 'w');
    completion_t burst;
    a->async_write_some(boost::asio::buffer(data), burst.handler());
    poll();
    EXPECT_EQ(burst.bytes, channel_impl_t::max_write_burst);
    // Both wait above the mark; after the drain, each gets its burst before the other's next.
    completion_t a_more, b_more;
    // Finished writes pile up output that nothing drains here, until the connection counts as
    // congested; the bound keeps the loop finite.
    for (int i = 0; i < 8 && !connection->output_congested(); ++i) {
        burst = {};
        a->async_write_some(boost::asio::buffer(data), burst.handler());
        poll();
    }
    ASSERT_TRUE(connection->output_congested());
    a->async_write_some(boost::asio::buffer(data), a_more.handler());
    b->async_write_some(boost::asio::buffer(data), b_more.handler());
    poll();
    EXPECT_FALSE(a_more.done);
    EXPECT_FALSE(b_more.done);
    // The drain has to wake both waiting channels; waking the first alone would leave b_more
    // unfinished with 0 bytes.
    connection->output_drained();
    poll();
    EXPECT_EQ(a_more.bytes, channel_impl_t::max_write_burst);
    EXPECT_EQ(b_more.bytes, channel_impl_t::max_write_burst);
}

TEST_F(channel_test, window_adjust_saturates_at_the_largest_window) {
    // 15 bytes short of the largest window, so adding 100 passes 32 bits: the sum stops at
    // 0xFFFFFFFF and is not treated as an error of the peer.
    auto channel = open(7, 0xFFFFFFF0u, 49152);
    transport->deliver(message(93, {0u, 100u}));
    completion_t written;
    const std::string data(49152, 'w');
    channel->async_write_some(boost::asio::buffer(data), written.handler());
    poll();
    // A wrapped sum would have left a window of 84 bytes.
    EXPECT_EQ(written.bytes, 49152u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(channel_test, empty_data_leaves_a_waiting_read_waiting) {
    auto channel = open();
    char buffer[4];
    std::size_t got = 0;
    boost::system::error_code error;
    bool done = false;
    boost::asio::async_read(*channel, boost::asio::buffer(buffer),
                            [&](const boost::system::error_code& e, std::size_t n) {
                                done = true;
                                error = e;
                                got = n;
                            });
    // An empty message must not finish the read. async_read ends when a partial read returns 0
    // bytes without an error, so the caller would get success with fewer than 4 bytes.
    transport->deliver(data_message(0, 0));
    poll();
    EXPECT_FALSE(done);
    transport->deliver(message(94, {0u, "abcd"s}));
    poll();
    ASSERT_TRUE(done);
    EXPECT_FALSE(error);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(channel_test, extended_data_that_nobody_reads_still_gives_its_window_back) {
    auto channel = open();
    for (int i = 0; i < 4; ++i) {
        transport->deliver(message(95, {0u, 1u, std::string(49152, 'e')}));
    }
    // Stream 1 was not opened, so its bytes count as read on arrival. Four packets use up the
    // whole window, and without these two adjustments the peer could send no more on the channel.
    EXPECT_EQ(window_adjusts(*transport), (std::vector<std::uint32_t>{98304, 98304}));
    EXPECT_TRUE(failures.empty());
    // An opened extra stream gets its bytes and gives window back as they are read.
    channel->open_subchannel(2);
    transport->deliver(message(95, {0u, 2u, "stderr"s}));
    std::vector<char> buffer(16);
    completion_t read;
    channel->subchannel(2).async_read_some(boost::asio::buffer(buffer), read.handler());
    poll();
    EXPECT_EQ(std::string(buffer.data(), read.bytes), "stderr");
}

TEST_F(channel_test, a_peer_that_stops_reading_holds_writes_above_the_high_water_mark) {
    auto channel = open(7, 0xFFFFFFFFu, 32768);
    const std::string chunk(32768, 'x');
    std::size_t written = 0;
    completion_t last;
    for (int i = 0; i < 100; ++i) {
        last = {};
        channel->async_write_some(boost::asio::buffer(chunk), last.handler());
        poll();
        if (!last.done) {
            break;
        }
        written += last.bytes;
    }
    EXPECT_FALSE(last.done);
    // The last write taken may carry the output past the mark, hence a tolerance of one chunk in
    // both directions.
    EXPECT_GE(written + chunk.size(), connection_t::output_high_water_mark);
    EXPECT_LE(written, connection_t::output_high_water_mark + chunk.size());
    connection->output_drained();
    poll();
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.bytes, chunk.size());
}

TEST_F(channel_test, local_ids_are_dense_and_the_smallest_free_one_is_reused) {
    auto a = open(10);
    auto b = open(11);
    auto c = open(12);
    // Looks back for the last CHANNEL_OPEN (type 90) this side sent; after the channel type it
    // carries the sender's own id. With none sent the result is a value that no check expects.
    auto local_id_of_last_open = [&] {
        for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it) {
            if (static_cast<unsigned char>((*it)[0]) == 90) {
                auto in = fields_of(*it);
                in.read_string();
                return in.read_uint32();
            }
        }
        return 0xFFFFFFFFu;
    };
    EXPECT_EQ(local_id_of_last_open(), 2u);
    b.reset();  // active close: the id stays taken until the peer's CLOSE
    auto d = open(13);
    EXPECT_EQ(local_id_of_last_open(), 3u);
    transport->deliver(message(97, {1u}));
    auto e = open(14);
    EXPECT_EQ(local_id_of_last_open(), 1u);
    // The first round closes c, d and e, and the later resets do nothing. The peer's answers free
    // 3, 2 and 1 in that order, yet 1 is handed out first and then 2, so the order of release does
    // not matter; a still holds 0.
    for (std::uint32_t id : {3u, 2u, 1u}) {
        d.reset();
        c.reset();
        e.reset();
        transport->deliver(message(97, {id}));
    }
    auto f = open(15);
    EXPECT_EQ(local_id_of_last_open(), 1u);
    auto g = open(16);
    EXPECT_EQ(local_id_of_last_open(), 2u);
}

TEST_F(channel_test, active_close_waits_for_the_peers_close_and_ignores_what_comes_before) {
    auto channel = open(7);
    channel.reset();
    EXPECT_EQ(last_sent(), message(97, {7u}));
    const std::size_t sent = transport->sent.size();
    // Until the peer's CLOSE arrives the id stays known, so data and a request already on their
    // way are dropped, even though the request asks for a reply.
    transport->deliver(data_message(0, 100));
    transport->deliver(message(98, {0u, "exit-status"s, true, 0u}));
    transport->deliver(message(97, {0u}));
    EXPECT_EQ(transport->sent.size(), sent);  // nothing answered, no second CLOSE
    EXPECT_TRUE(failures.empty());
    // The peer's CLOSE has freed id 0. Data for it is now addressed to an unknown channel, which
    // ends the connection.
    transport->deliver(message(94, {0u, "late"s}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Channel not found: 0");
}

TEST_F(channel_test, passive_close_ends_waiting_reads_and_is_answered_once) {
    auto channel = open(7);
    completion_t read, write;
    std::vector<char> buffer(8);
    channel->async_read_some(boost::asio::buffer(buffer), read.handler());
    transport->deliver(message(97, {0u}));
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.error, make_error_code(error_t::channel_closed));
    EXPECT_EQ(last_sent(), message(97, {7u}));
    const std::size_t sent = transport->sent.size();
    channel->async_write_some(boost::asio::buffer(buffer), write.handler());
    // Starts as true, so false afterwards proves that the callback ran: a request on a closed
    // channel is reported as failed and not left open.
    bool replied = true;
    channel->send_request("x", "", [&](bool success) { replied = success; });
    poll();
    EXPECT_EQ(write.error, make_error_code(error_t::channel_closed));
    EXPECT_FALSE(replied);
    channel.reset();
    EXPECT_EQ(transport->sent.size(), sent);
}

TEST_F(channel_test, close_of_an_unknown_channel_ends_the_connection) {
    transport->deliver(message(97, {5u}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(*transport->disconnected, std::make_pair(2u, "ssh-connection: Channel not found: 5"s));
}

TEST_F(channel_test, eof_ends_reads_after_buffered_data_and_a_second_eof_is_a_protocol_error) {
    auto channel = open();
    transport->deliver(message(94, {0u, "sixsix"s}));
    transport->deliver(message(96, {0u}));
    std::vector<char> buffer(16);
    completion_t first, second, third;
    channel->async_read_some(boost::asio::buffer(buffer), first.handler());
    poll();
    channel->async_read_some(boost::asio::buffer(buffer), second.handler());
    poll();
    EXPECT_EQ(first.bytes, 6u);
    EXPECT_EQ(second.error, make_error_code(error_t::end_of_channel_data));
    // A second EOF changes the read error of this channel from end_of_channel_data to
    // protocol_error. The connection stays up, as the write below shows.
    transport->deliver(message(96, {0u}));
    channel->async_read_some(boost::asio::buffer(buffer), third.handler());
    poll();
    EXPECT_EQ(third.error, make_error_code(error_t::protocol_error));
    // Writes go on after the peer's EOF.
    completion_t write;
    channel->async_write_some(boost::asio::buffer(buffer), write.handler());
    poll();
    EXPECT_EQ(write.bytes, 16u);
}

class recording_request_handler_t : public vl::ssh::connection::channel_t::request_handler_t {
public:
    void on_request(const std::string& type, boost::asio::const_buffer,
                    vl::ssh::connection::channel_t::reply_handler_t reply) override {
        types.push_back(type);
        if (reply) {
            reply(answer);
        }
    }
    void on_closed(const boost::system::error_code& error) override { closed = error; }

    bool answer = true;
    std::vector<std::string> types;
    boost::system::error_code closed;
};

TEST_F(channel_test, peer_requests_are_answered_by_the_handler_or_refused) {
    auto channel = open(7);
    struct row_t {
        bool handler;
        bool want_reply;
        std::optional<std::string> reply;
    };
    recording_request_handler_t handler;
    // Type 99 is success and 100 is failure, both addressed to the peer's id 7. Without a handler
    // a request that wants a reply is refused; without want_reply nothing is sent in either case.
    for (const row_t& row : {row_t{false, true, message(100, {7u})}, row_t{false, false, std::nullopt},
                             row_t{true, true, message(99, {7u})}, row_t{true, false, std::nullopt}}) {
        channel->set_request_handler(row.handler ? &handler : nullptr);
        const std::size_t sent = transport->sent.size();
        transport->deliver(message(98, {0u, "env"s, row.want_reply, "data"s}));
        if (row.reply) {
            ASSERT_EQ(transport->sent.size(), sent + 1);
            EXPECT_EQ(last_sent(), *row.reply);
        } else {
            EXPECT_EQ(transport->sent.size(), sent);
        }
    }
    // Two of the four rows have a handler installed. The last of them leaves it in place, which is
    // why on_closed() reaches it below.
    EXPECT_EQ(handler.types.size(), 2u);
    transport->deliver(message(97, {0u}));
    EXPECT_EQ(handler.closed, make_error_code(error_t::channel_closed));
}

TEST_F(channel_test, replies_match_the_requests_that_wanted_one_in_order) {
    auto channel = open(7);
    std::vector<std::string> replies;
    channel->send_request("first", "", [&](bool ok) { replies.push_back("first:" + std::to_string(ok)); });
    // A null handler asks for no reply, so this request must not take a place in the queue of
    // awaited replies. If it did, the success below would go to it and not to second.
    channel->send_request("no-reply", "", nullptr);
    channel->send_request("second", "", [&](bool ok) { replies.push_back("second:" + std::to_string(ok)); });
    EXPECT_EQ(last_sent(), message(98, {7u, "second"s, true}));
    // Replies carry the channel id but nothing that names the request, so they are matched by
    // order: the failure belongs to first, the success to second.
    transport->deliver(message(100, {0u}));
    transport->deliver(message(99, {0u}));
    EXPECT_EQ(replies, (std::vector<std::string>{"first:0", "second:1"}));
    transport->deliver(message(99, {0u}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Unexpected SSH_MSG_CHANNEL_REQUEST");
}

TEST_F(channel_test, connection_end_finishes_every_channel_with_its_error) {
    auto a = open(7);
    auto b = open(8);
    completion_t read_a, write_b;
    std::vector<char> buffer(8);
    a->async_read_some(boost::asio::buffer(buffer), read_a.handler());
    // A remote window of 0 keeps the write waiting, so the end of the connection meets a pending
    // read and a pending write.
    auto full = open(9, 0);
    full->async_write_some(boost::asio::buffer(buffer), write_b.handler());
    poll();
    EXPECT_FALSE(write_b.done);
    connection->disconnect(11, "bye");
    EXPECT_EQ(read_a.error, make_error_code(error_t::canceled));
    EXPECT_EQ(write_b.error, make_error_code(error_t::canceled));
    EXPECT_EQ(*transport->disconnected, std::make_pair(11u, "bye"s));
    // The delegate hears of failures, not of a disconnect that this side asked for.
    EXPECT_TRUE(failures.empty());
}

}  // namespace
