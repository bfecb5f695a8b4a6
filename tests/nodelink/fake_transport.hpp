#pragma once

#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/timer.hpp"
#include "vl/ssh/transport/transport_layer.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a scripted transport saw; it outlives the transport, which the connection destroys.
struct transport_record_t {
    vl::ssh::transport::transport_layer_t::delegate_t* delegate = nullptr;
    std::vector<std::string> sent;
    std::optional<std::uint32_t> disconnect_reason;
    bool destroyed = false;

    // Feeds one packet to the connection, as if the peer had sent it.
    void receive(const std::string& payload) { delegate->packet_received(boost::asio::buffer(payload)); }
    // The transport fails, as when the peer's DISCONNECT or a broken socket ends it.
    void fail(std::uint32_t reason = 11);
    // Sent payloads whose message number is `number`.
    std::vector<std::string> sent_of(std::uint8_t number) const;
};

class fake_transport_t : public vl::ssh::transport::transport_layer_t {
public:
    explicit fake_transport_t(std::shared_ptr<transport_record_t> record) : record_(std::move(record)) {}
    ~fake_transport_t() override { record_->destroyed = true; }

    void set_delegate(delegate_t* delegate) override { record_->delegate = delegate; }
    const std::string& session_id() const override { return session_id_; }
    void send(std::string payload) override { record_->sent.push_back(std::move(payload)); }
    void request_packet() override {}
    void set_message_filter(message_filter_t) override {}
    void disconnect(std::uint32_t reason, std::string) override { record_->disconnect_reason = reason; }
    void close() override {}

private:
    std::shared_ptr<transport_record_t> record_;
    std::string session_id_;
};

// A timer that never expires: keep-alive stays quiet in scripted tests.
class silent_timer_t : public vl::ssh::io::timer_t {
public:
    void async_wait(std::chrono::milliseconds, std::function<void()>) override {}
};

std::unique_ptr<vl::ssh::connection::connection_t> make_scripted_connection(
    boost::asio::io_context& io, std::shared_ptr<transport_record_t> record);

// Packets of the peer.
std::string channel_open_packet(const std::string& type, std::uint32_t sender, const std::string& data = {});
std::string channel_open_confirmation_packet(std::uint32_t recipient, std::uint32_t sender,
                                             const std::string& data = {});
std::string channel_data_packet(std::uint32_t recipient, const std::string& data);
std::string channel_close_packet(std::uint32_t recipient);
// A length-prefixed message as it travels in channel data.
std::string framed(const std::string& message);

// Fields of a sent CHANNEL_OPEN_FAILURE.
struct open_failure_fields_t {
    std::uint32_t recipient;
    std::uint32_t reason;
    std::string description;
};
open_failure_fields_t parse_open_failure(const std::string& payload);
