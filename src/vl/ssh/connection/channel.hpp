#pragma once

#include "vl/ssh/connection/subchannel.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace vl::ssh::connection {

// An open channel as its user sees it. Its own stream operations act on the main data
// stream; extra streams carry extended data of one type code each. Destroying it closes the
// channel.
class channel_t : public subchannel_t {
public:
    using reply_handler_t = std::function<void(bool success)>;

    // Answers the peer's channel requests; not owned by the channel.
    class request_handler_t {
    public:
        virtual ~request_handler_t() = default;
        // `reply` is empty when the peer wants no reply.
        virtual void on_request(const std::string& type, boost::asio::const_buffer data, reply_handler_t reply) = 0;
        virtual void on_closed(const boost::system::error_code& error) = 0;
    };

    virtual std::uint32_t initial_local_window() const = 0;
    // Starts accepting extended data of type code `id`.
    virtual void open_subchannel(std::uint32_t id) = 0;
    virtual void close_subchannel(std::uint32_t id) = 0;
    // The stream of an opened type code; throws std::out_of_range for any other.
    virtual subchannel_t& subchannel(std::uint32_t id) = 0;
    // want_reply is true exactly when `handler` is not empty; replies match in order.
    virtual void send_request(const std::string& type, const std::string& data, reply_handler_t handler) = 0;
    virtual void set_request_handler(request_handler_t* handler) = 0;
};

}  // namespace vl::ssh::connection
