#pragma once

#include "vl/ssh/io/timer.hpp"
#include "vl/ssh/transport/kex.hpp"
#include "vl/ssh/transport/transport.hpp"
#include "vl/ssh/transport/transport_layer.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"
#include "vl/ssh/util/in_payload.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace vl::ssh::transport {

// Time and traffic after which a completed key exchange is renewed.
inline constexpr std::uint32_t rekey_interval_ms = 3'600'000;
inline constexpr std::uint32_t rekey_send_limit = 1'000'000'000;

// Routes received messages to itself, the key exchange or its delegate, holds service
// packets back while a key exchange runs, re-keys by time and volume, and turns every
// failure into SSH_MSG_DISCONNECT and one `failed` call.
class transport_layer_impl_t : public transport_layer_t, public transport_t::delegate_t {
public:
    // Starts the first key exchange at once.
    transport_layer_impl_t(boost::asio::io_context& io, transport_layer_t::delegate_t* delegate,
                           std::unique_ptr<kex_t> kex, std::unique_ptr<transport_t> packets,
                           std::unique_ptr<io::timer_t> timer);
    // Disconnects with reason 11 while still connected.
    ~transport_layer_impl_t() override;

    void set_delegate(transport_layer_t::delegate_t* delegate) override { delegate_ = delegate; }
    const std::string& session_id() const override;
    void send(std::string payload) override;
    void send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                       std::size_t length) override;
    void request_packet() override;
    void set_message_filter(message_filter_t filter) override;
    void disconnect(std::uint32_t reason, std::string description) override;
    void close() override;

    // transport_t::delegate_t
    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const boost::system::error_code& error) override;
    void send_limit_reached() override;
    void output_drained() override;

private:
    // The key exchange's view of this object (its request_packet is not the service's).
    class kex_port_t : public kex_t::delegate_t {
    public:
        explicit kex_port_t(transport_layer_impl_t& owner) : owner_(owner) {}
        void kex_done(newkeys_t keys, std::string exchange_hash) override;
        void kex_failed(const exception_t& error) override;
        void send_kex_packet(std::string payload) override;
        void request_packet() override;

    private:
        transport_layer_impl_t& owner_;
    };

    // RFC 4253 section 11.4: the reply names the packet's sequence number, and the message is
    // otherwise ignored.
    void answer_unimplemented(std::uint8_t number, std::uint32_t sequence, boost::asio::const_buffer payload);
    void process(boost::asio::const_buffer payload);
    void route(boost::asio::const_buffer payload);
    void handle_transport_message(std::uint8_t number, util::in_payload_t& in);
    void to_kex(boost::asio::const_buffer payload);
    void to_service(boost::asio::const_buffer payload);
    void keep_pending(boost::asio::const_buffer payload);
    void deliver_pending_later();
    void next_packet();
    void start_kex();
    void fail(const exception_t& error);
    void release_packets();
    void release_kex();

    boost::asio::io_context& io_;
    kex_port_t kex_port_{*this};
    transport_layer_t::delegate_t* delegate_;
    message_filter_t filter_;
    bool kex_wants_packet_ = false;
    bool service_wants_packet_ = false;
    bool pending_ = false;
    boost::asio::const_buffer pending_payload_;
    std::unique_ptr<transport_t> packets_;
    std::unique_ptr<kex_t> kex_;
    std::unique_ptr<io::timer_t> timer_;
    bool kex_in_progress_ = false;
    bool first_kex_done_ = false;
    // Packets received so far: the sequence number of the next one.
    std::uint32_t received_packets_ = 0;
    std::deque<std::string> queue_;
    util::callback_wrapper_t token_;
};

}  // namespace vl::ssh::transport
