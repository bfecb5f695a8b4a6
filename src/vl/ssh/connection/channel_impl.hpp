#pragma once

#include "vl/ssh/connection/channel.hpp"
#include "vl/ssh/connection/channel_params.hpp"
#include "vl/ssh/connection/subchannel_impl.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <deque>
#include <map>
#include <memory>

namespace vl::ssh::connection {

// A channel: its windows in both directions, the routing of received data to its streams,
// its requests and replies, and its end.
class channel_impl_t : public channel_t, public subchannel_impl_t::delegate_t {
public:
    // The connection's half of the channel: the messages the channel sends.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // `length` bytes from the front of `data`; type 0 is the main stream.
        virtual void send_data(const std::vector<boost::asio::const_buffer>& data, std::size_t length,
                               std::uint32_t type) = 0;
        virtual void send_request(const std::string& type, bool want_reply, const std::string& data) = 0;
        virtual void send_reply(bool success) = 0;
        virtual void send_window_adjust(std::uint32_t add) = 0;
        // Active close: detaches the channel and sends SSH_MSG_CHANNEL_CLOSE.
        virtual void close() = 0;
        // True while the connection's output queue is above its high-water mark: writes wait.
        virtual bool output_congested() const = 0;
    };

    // What one write of a stream sends at most, in messages of the peer's maximum packet: a few
    // packets go out in one socket write, and channels that share the link take turns.
    static constexpr std::size_t max_write_burst = 256 * 1024;

    channel_impl_t(boost::asio::io_context& io, delegate_t* delegate, std::string name, const channel_params_t& local,
                   const channel_params_t& remote);
    ~channel_impl_t() override;

    using subchannel_t::async_read_some;
    using subchannel_t::async_write_some;
    executor_type get_executor() override { return io_.get_executor(); }
    void async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) override;
    void async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) override;
    bool read_at_hand() const override { return main_.read_at_hand(); }
    std::uint32_t initial_local_window() const override { return initial_local_window_; }
    void open_subchannel(std::uint32_t id) override;
    void close_subchannel(std::uint32_t id) override;
    subchannel_t& subchannel(std::uint32_t id) override;
    void send_request(const std::string& type, const std::string& data, reply_handler_t handler) override;
    void set_request_handler(request_handler_t* handler) override { request_handler_ = handler; }

    // subchannel_impl_t::delegate_t, for the main stream
    void consumed(std::uint32_t bytes) override;
    std::size_t write(const std::vector<boost::asio::const_buffer>& buffers) override;

    // Received messages, from the channels map.
    void data_received(std::uint32_t type, boost::asio::const_buffer data);
    void window_adjust_received(std::uint32_t add);
    void eof_received();
    void request_received(const std::string& type, bool want_reply, boost::asio::const_buffer data);
    void reply_received(bool success);

    // Lets waiting writes try again: the peer's window or the connection's output has room.
    void resume_writes();
    // The channel ends with `error`: streams, request handler, reply functions.
    void finish(const boost::system::error_code& error);
    // The connection forgets the channel without finishing it (the channel was closed).
    void detach() { delegate_ = nullptr; }
    const std::string& name() const { return name_; }

private:
    struct subchannel_entry_t : subchannel_impl_t::delegate_t {
        subchannel_entry_t(channel_impl_t& owner, std::uint32_t type_code)
            : channel(owner), stream(*this, owner.io_), id(type_code) {}
        void consumed(std::uint32_t bytes) override { channel.consumed(bytes); }
        std::size_t write(const std::vector<boost::asio::const_buffer>& buffers) override {
            return channel.write_typed(buffers, id);
        }

        channel_impl_t& channel;
        subchannel_impl_t stream;
        std::uint32_t id;
    };

    std::size_t write_typed(const std::vector<boost::asio::const_buffer>& buffers, std::uint32_t type);

    template <typename... Parts>
    void log(log_level_t level, const Parts&... parts) const {
        vl::ssh::log(log_facility_t::channel, level, name_, ": ", parts...);
    }

    boost::asio::io_context& io_;
    delegate_t* delegate_;
    request_handler_t* request_handler_ = nullptr;
    std::uint32_t local_window_;
    std::uint32_t local_max_packet_size_;
    std::uint32_t remote_window_;
    std::uint32_t remote_max_packet_size_;
    std::uint32_t initial_local_window_;
    std::uint32_t consumed_ = 0;
    std::string name_;
    subchannel_impl_t main_;
    std::map<std::uint32_t, std::unique_ptr<subchannel_entry_t>> extra_;
    std::deque<reply_handler_t> reply_handlers_;
    boost::system::error_code finished_;
    util::callback_wrapper_t token_;
};

}  // namespace vl::ssh::connection
