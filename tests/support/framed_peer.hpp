#pragma once

// The far end of a socket pair whose near end becomes one of the daemon's length-prefixed
// message streams: the test plays the daemon's peer with its own framing code (a 4-byte
// little-endian length, then the payload) and drives the event loop until what it waits for
// has arrived.

#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class framed_peer_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    explicit framed_peer_t(boost::asio::io_context& io) : io_(io), near_end_(io), peer_(io) {
        boost::asio::local::connect_pair(near_end_, peer_);
        peer_.non_blocking(true);
    }

    // The peer of a daemon's listening socket: connects to `path`; there is no near end to take.
    framed_peer_t(boost::asio::io_context& io, const std::string& path) : io_(io), near_end_(io), peer_(io) {
        peer_.connect(boost::asio::local::stream_protocol::endpoint(path));
        peer_.non_blocking(true);
    }

    // The near end as the stream the daemon builds over its sockets; taken once.
    std::unique_ptr<tn::io::message_stream_t> stream() {
        return std::make_unique<tn::io::length_prefixed_message_stream_t<socket_t>>(std::move(near_end_));
    }

    void send(const google::protobuf::MessageLite& message) { send_payload(message.SerializeAsString()); }

    void send_payload(const std::string& payload) {
        const auto size = static_cast<std::uint32_t>(payload.size());
        std::string frame{static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                          static_cast<char>((size >> 16) & 0xff), static_cast<char>(size >> 24)};
        send_raw(frame + payload);
    }

    void send_raw(const std::string& bytes) {
        peer_.non_blocking(false);
        boost::asio::write(peer_, boost::asio::buffer(bytes));
        peer_.non_blocking(true);
    }

    void close() { peer_.close(); }

    // Runs the event loop until the condition holds, at most `limit` of real time.
    void run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
            collect();
        }
        ASSERT_TRUE(condition()) << "timed out";
    }

    void run_until_received(std::size_t count) {
        run_until([this, count] { return payloads.size() >= count; });
    }

    // Runs the loop for `span` when nothing (more) may happen.
    void run_for(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            io_.restart();
            io_.run_for(std::chrono::milliseconds(2));
            collect();
        }
    }

    // Takes in what has arrived, without running the loop.
    void poll() { collect(); }

    // True once the near end was closed.
    bool end_of_file = false;
    // Every payload that came from the near end, in order.
    std::vector<std::string> payloads;

private:
    void collect() {
        char chunk[65536];
        boost::system::error_code error;
        while (peer_.is_open()) {
            const auto count = peer_.read_some(boost::asio::buffer(chunk), error);
            if (error) {
                end_of_file = end_of_file || error == boost::asio::error::eof;
                break;
            }
            bytes_.append(chunk, count);
        }
        while (bytes_.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
            const std::uint32_t size = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
            if (bytes_.size() < 4 + size) {
                break;
            }
            payloads.push_back(bytes_.substr(4, size));
            bytes_.erase(0, 4 + size);
        }
    }

    boost::asio::io_context& io_;
    socket_t near_end_;
    socket_t peer_;
    std::string bytes_;
};
