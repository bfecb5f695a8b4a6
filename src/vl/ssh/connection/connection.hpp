#pragma once

#include "vl/ssh/connection/channel.hpp"
#include "vl/ssh/connection/channel_id_allocator.hpp"
#include "vl/ssh/connection/channel_params.hpp"
#include "vl/ssh/connection/channels_map.hpp"
#include "vl/ssh/io/timer.hpp"
#include "vl/ssh/transport/transport_layer.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vl::ssh::connection {

// The SSH connection protocol over one authenticated transport: channels opened by either
// side, global requests in both directions, and keep-alive.
class connection_t : public transport::transport_layer_t::delegate_t, public channels_map_t::delegate_t {
public:
    // Reason 0 accepts and returns the new channel; any other refuses and returns null.
    using channel_open_responder_t = std::function<std::unique_ptr<channel_t>(
        std::uint32_t reason, std::string description, std::string data, channel_params_t local)>;
    using global_request_responder_t = std::function<void(bool success, std::string data)>;
    using open_callback_t = std::function<void(std::uint32_t reason, std::string description,
                                               boost::asio::const_buffer data, std::unique_ptr<channel_t> channel)>;
    using reply_handler_t = std::function<void(bool success, boost::asio::const_buffer data)>;
    using timer_maker_t = std::function<std::unique_ptr<io::timer_t>()>;

    // Output is counted as the bytes handed to the transport since its output last drained,
    // each packet with `packet_overhead` added for its length, padding and MAC (at most 5 + 19
    // + 20 with the block sizes and MACs offered here, rounded up).
    static constexpr std::size_t packet_overhead = 48;
    // Channels stop writing while the output is above this mark: 1 MiB keeps a link busy at
    // loopback speed between drains, and bounds what channels queue on a slow link.
    static constexpr std::size_t output_high_water_mark = 1 << 20;
    // Reading from the peer stops while the output is above this mark, and resumes when it has
    // drained: a peer that keeps asking and never reads is then soon quiet, and keep-alive ends
    // it. Channel data alone stops at the lower mark, so two peers that both send in bulk
    // never both stop reading.
    static constexpr std::size_t input_pause_mark = 2 * output_high_water_mark;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void channel_open_requested(const std::string& type, boost::asio::const_buffer data,
                                            channel_open_responder_t responder) = 0;
        virtual void global_request_received(const std::string& name, boost::asio::const_buffer data,
                                             global_request_responder_t responder) = 0;
        virtual void output_drained() {}
        // The connection ended by an error; no further events follow.
        virtual void failed(const boost::system::error_code& error) = 0;
    };

    // `make_timer` builds the keep-alive timer (a steady timer of `io` when empty).
    connection_t(boost::asio::io_context& io, std::unique_ptr<transport::transport_layer_t> transport,
                 timer_maker_t make_timer = {});
    // Sends DISCONNECT with reason 11 while the transport is still held.
    ~connection_t() override;

    // Reading and keep-alive start; each received packet is asked for only when the one before
    // was handled and the output is below `input_pause_mark`.
    void start(delegate_t* delegate);
    // An interval of 0 switches keep-alive off.
    void set_keepalive_parameters(std::uint64_t interval_ms, std::uint64_t max_unanswered);
    void open_channel(channel_open_request_t request, open_callback_t callback);
    // want_reply is true exactly when `handler` is not empty.
    void send_global_request(const std::string& name, const std::string& data, reply_handler_t handler);
    // Ends the connection without telling the delegate.
    void disconnect(std::uint32_t reason, const std::string& description);

    // transport_layer_t::delegate_t
    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const exception_t& error) override;
    void output_drained() override;

    // channels_map_t::delegate_t
    void send_packet(std::string payload) override;
    void send_data_packet(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                          std::size_t length) override;
    bool output_congested() const override { return queued_bytes_ > output_high_water_mark; }

    // What has been handed to the transport since its output last drained, counted as above.
    std::size_t queued_output() const { return queued_bytes_; }
    // True while reading waits for the output to drain.
    bool reading_paused() const { return reading_paused_; }

private:
    struct received_request_t {
        bool answered = false;
        bool want_reply = false;
        bool success = false;
        std::string data;
    };

    struct pending_open_t {
        open_callback_t callback;
        channel_id_allocator_t::handle_t id;
        channel_params_t local;
    };

    void handle_channel_open(util::in_payload_t& in);
    std::unique_ptr<channel_t> respond_to_open(std::uint32_t remote_id, const channel_params_t& remote,
                                               std::uint32_t reason, const std::string& description,
                                               const std::string& data, const channel_params_t& local);
    void handle_open_confirmation(util::in_payload_t& in);
    void handle_open_failure(util::in_payload_t& in);
    pending_open_t take_pending_open(std::uint32_t local_id);
    void handle_global_request(util::in_payload_t& in);
    void answer_global_request(std::uint64_t serial, bool success, std::string data);
    void handle_reply(bool success, util::in_payload_t& in);
    void arm_keepalive();
    void keepalive_tick();
    void install_keepalive_filter();
    void release_transport();
    void clear_pending();

    boost::asio::io_context& io_;
    delegate_t* delegate_ = nullptr;
    std::unique_ptr<transport::transport_layer_t> transport_;
    std::deque<received_request_t> received_requests_;
    std::uint64_t first_received_serial_ = 0;
    std::deque<reply_handler_t> reply_handlers_;
    channel_id_allocator_t ids_;
    std::map<std::uint32_t, pending_open_t> pending_opens_;
    channels_map_t channels_;
    timer_maker_t make_timer_;
    std::unique_ptr<io::timer_t> keepalive_timer_;
    std::uint64_t keepalive_interval_ms_ = 0;
    std::uint64_t keepalive_max_ = 0;
    std::shared_ptr<std::uint64_t> quiet_ticks_ = std::make_shared<std::uint64_t>(0);
    std::size_t queued_bytes_ = 0;
    bool reading_paused_ = false;
    util::callback_wrapper_t token_;
};

}  // namespace vl::ssh::connection
