#pragma once

// The far ends of the update codecs in the tests: a peer over a connected socket pair that
// sends raw frames or messages and keeps what it receives, parsed; and a channel provider
// whose requests the test answers by hand.

#include "tarnd_channel_update.pb.h"
#include "tn/channel/channel_provider.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/io/serialize_message.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <google/protobuf/text_format.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace update_test {

using socket_t = boost::asio::local::stream_protocol::socket;
using stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;

// An announcement of `zones` zones, each with an index file, and `files` files; every id is
// `prefix`, a kind letter and a number, padded to `id_size` bytes.
inline tn::channel::update::ToServer announcement(int zones, int files, const std::string& prefix = "",
                                                  std::size_t id_size = 16) {
    const auto id = [&](char kind, int number) {
        std::string text = prefix + kind + std::to_string(number);
        return text + std::string(id_size > text.size() ? id_size - text.size() : 0, '.');
    };
    tn::channel::update::ToServer message;
    message.set_tag(tn::channel::update::ToServer::MY_ZONES_NOTIFICATION);
    for (int i = 0; i < zones; ++i) {
        tn::channel::update::Zone& zone = *message.add_zones();
        zone.set_id(id('z', i));
        zone.set_timestamp(~std::uint64_t{0});
        zone.mutable_index_file()->set_id(id('i', i));
        zone.mutable_index_file()->set_size(~std::uint64_t{0});
    }
    for (int i = 0; i < files; ++i) {
        tn::channel::update::File& file = *message.add_files();
        file.set_id(id('f', i));
        file.set_size(~std::uint64_t{0});
    }
    return message;
}

// A message from its text form; required fields may be missing.
template <typename Message>
Message parse_text(const std::string& text) {
    Message message;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    if (!parser.ParseFromString(text, &message)) {
        throw std::invalid_argument("not a " + message.GetTypeName() + ": " + text);
    }
    return message;
}

template <typename Message>
std::string one_line(const Message& message) {
    return message.ShortDebugString();
}

// One end of a socket pair; the other end, as a message stream, goes to the code under test.
// `Incoming` is the type of what the code under test sends.
template <typename Incoming>
class peer_t : public tn::io::ipc_link_t::delegate_t {
public:
    explicit peer_t(boost::asio::io_context& io) : io_(io) {
        socket_t ours(io), theirs(io);
        boost::asio::local::connect_pair(ours, theirs);
        theirs_ = std::make_unique<stream_t>(std::move(theirs));
        link_ = std::make_unique<tn::io::ipc_link_t>(this, std::make_unique<stream_t>(std::move(ours)));
    }

    std::unique_ptr<tn::io::message_stream_t> take_stream() { return std::move(theirs_); }

    void send_raw(const std::string& bytes) {
        tn::io::message_buffer_t buffer(static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
        link_->send(std::move(buffer));
    }
    template <typename Message>
    void send(const Message& message) {
        send_raw(message.SerializePartialAsString());
    }
    // A message in text form, of the type the code under test receives.
    template <typename Message>
    void send_text(const std::string& text) {
        send(parse_text<Message>(text));
    }

    void close() { link_.reset(); }

    // Everything received and not yet taken, one line each.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        for (const Incoming& message : received) {
            lines.push_back(one_line(message));
        }
        received.clear();
        return lines;
    }

    std::deque<Incoming> received;
    bool closed = false;

private:
    void on_message(const char* data, int size) override {
        Incoming message;
        if (!message.ParseFromArray(data, size)) {
            throw std::runtime_error("the peer received a malformed " + message.GetTypeName());
        }
        received.push_back(std::move(message));
    }
    void on_error(std::exception_ptr) override {
        closed = true;
        link_.reset();
    }

    boost::asio::io_context& io_;
    std::unique_ptr<stream_t> theirs_;
    std::unique_ptr<tn::io::ipc_link_t> link_;
};

// The serving side's far end is a client sending ToServer; the uplink's far end is the uplink
// node sending FromServer.
using client_peer_t = peer_t<tn::channel::update::FromServer>;
using uplink_peer_t = peer_t<tn::channel::update::ToServer>;

// A provider whose requests wait for the test.
class manual_provider_t : public tn::channel::channel_provider_t {
public:
    struct state_t {
        std::vector<callback_t> requests;
        bool destroyed = false;
    };

    explicit manual_provider_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
    ~manual_provider_t() override { state_->destroyed = true; }

    void get_channel(callback_t callback) override { state_->requests.push_back(std::move(callback)); }

private:
    std::shared_ptr<state_t> state_;
};

}  // namespace update_test
