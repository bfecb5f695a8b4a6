#pragma once

// The BrannD end of a socket pair whose other end is the daemon's stream, with its own
// framing; the test drives the event loop until the daemon's messages have arrived.

#include "brannd_tarnd_ipc.pb.h"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class brannd_peer_t {
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    explicit brannd_peer_t(boost::asio::io_context& io) : io_(io), daemon_end_(io), peer_(io) {
        boost::asio::local::connect_pair(daemon_end_, peer_);
        peer_.non_blocking(true);
    }

    // The daemon's end as the length-prefixed stream the daemon builds over it.
    std::unique_ptr<tn::io::message_stream_t> daemon_stream() {
        return std::make_unique<tn::io::length_prefixed_message_stream_t<socket_t>>(std::move(daemon_end_));
    }

    void send(const vl::Brannd2TarnDMessage& message) { send_payload(message.SerializeAsString()); }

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

    // Runs the event loop until the condition holds (at most two seconds).
    void run_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io_.run_for(std::chrono::milliseconds(2));
            collect();
        }
        ASSERT_TRUE(condition()) << "timed out";
    }

    // Runs the event loop until `count` messages of the daemon have arrived in all.
    void run_until_received(std::size_t count) {
        run_until([this, count] { return payloads.size() >= count; });
    }

    // Runs the loop a little and checks that nothing more came than `count` in all.
    void expect_received_exactly(std::size_t count) {
        for (int i = 0; i < 20; ++i) {
            io_.run_for(std::chrono::milliseconds(2));
            collect();
        }
        EXPECT_EQ(payloads.size(), count);
    }

    // True once the daemon closed its end.
    bool end_of_file = false;
    // Every payload the daemon sent, in order.
    std::vector<std::string> payloads;

private:
    void collect() {
        char chunk[4096];
        boost::system::error_code error;
        for (;;) {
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
    socket_t daemon_end_;
    socket_t peer_;
    std::string bytes_;
};
