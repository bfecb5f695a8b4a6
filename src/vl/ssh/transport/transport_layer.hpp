#pragma once

#include "vl/ssh/exception.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::ssh::transport {

// An SSH connection as the upper layers see it.
class transport_layer_t {
public:
    enum class message_treatment_t : std::uint32_t { process = 0, drop = 1 };
    using message_filter_t = std::function<message_treatment_t(boost::asio::const_buffer payload)>;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The view is valid only during the call.
        virtual void packet_received(boost::asio::const_buffer payload) = 0;
        virtual void kex_done() {}
        virtual void failed(const exception_t& error) = 0;
        virtual void output_drained() {}
    };

    virtual ~transport_layer_t() = default;
    virtual void set_delegate(delegate_t* delegate) = 0;
    virtual const std::string& session_id() const = 0;
    virtual void send(std::string payload) = 0;
    // The payload `head` followed by the first `length` bytes of `body`, sent as one; a
    // transport that can builds the packet from the pieces without joining them first.
    virtual void send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                               std::size_t length) {
        send(util::gathered_payload(head, body, length));
    }
    virtual void request_packet() = 0;
    virtual void set_message_filter(message_filter_t filter) = 0;
    virtual void disconnect(std::uint32_t reason, std::string description) = 0;
    // Ends the connection without SSH_MSG_DISCONNECT, for a peer that is gone (keep-alive
    // loss); destroying the object afterwards sends nothing either.
    virtual void close() = 0;
};

}  // namespace vl::ssh::transport
