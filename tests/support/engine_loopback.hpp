#pragma once

// An engine channel provider whose every channel is a socket pair in the same process: the
// far end becomes a client of the given serving side, the near end the channel.

#include "tn/channel/channel_provider.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <memory>

// Answers each request from a posted handler and counts the channels it made.
struct loopback_provider_t : tn::channel::channel_provider_t {
    using socket_t = boost::asio::local::stream_protocol::socket;

    loopback_provider_t(boost::asio::io_context& context, tn::channel::engine::clients_t& serving, int& count)
        : io(context), clients(serving), channels(count) {}
    void get_channel(callback_t callback) override {
        boost::asio::post(io, [this, callback = std::move(callback)] {
            socket_t near_end(io), far_end(io);
            boost::asio::local::connect_pair(near_end, far_end);
            clients.add_client(std::make_unique<tn::io::length_prefixed_message_stream_t<socket_t>>(std::move(far_end)),
                               "ENGINE channel client test");
            ++channels;
            callback(nullptr,
                     std::make_unique<tn::io::length_prefixed_message_stream_t<socket_t>>(std::move(near_end)));
        });
    }
    boost::asio::io_context& io;
    tn::channel::engine::clients_t& clients;
    int& channels;
};
