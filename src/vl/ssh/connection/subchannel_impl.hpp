#pragma once

#include "vl/ssh/connection/subchannel.hpp"

#include <cstdint>
#include <string>

namespace vl::ssh::connection {

// A subchannel as its channel drives it: received bytes wait here until they are read, and
// writes go to the channel, which cuts them to the peer's window.
class subchannel_impl_t : public subchannel_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The user has read that many bytes of this stream.
        virtual void consumed(std::uint32_t bytes) = 0;
        // Sends what the peer's window allows; returns the bytes taken, 0 when nothing could go.
        virtual std::size_t write(const std::vector<boost::asio::const_buffer>& buffers) = 0;
    };

    subchannel_impl_t(delegate_t& delegate, boost::asio::io_context& io);

    using subchannel_t::async_read_some;
    using subchannel_t::async_write_some;
    executor_type get_executor() override { return io_.get_executor(); }
    void async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) override;
    void async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) override;
    bool read_at_hand() const override { return received_.size() > received_start_ || read_end_; }

    void deliver(boost::asio::const_buffer bytes);
    void end_of_data();
    void finish(const boost::system::error_code& error);
    void resume_write();

private:
    void post(handler_t handler, const boost::system::error_code& error, std::size_t bytes);
    std::size_t take_buffered(boost::asio::mutable_buffer buffer);

    delegate_t& delegate_;
    boost::system::error_code read_end_;
    boost::system::error_code write_end_;
    boost::asio::io_context& io_;
    bool read_waiting_ = false;
    boost::asio::mutable_buffer read_buffer_;
    handler_t read_handler_;
    bool write_waiting_ = false;
    std::vector<boost::asio::const_buffer> write_buffers_;
    handler_t write_handler_;
    // Bytes that arrived while no read waited start at `received_start_`.
    std::string received_;
    std::size_t received_start_ = 0;
};

}  // namespace vl::ssh::connection
