#pragma once

#include "vl/ssh/transport/newkeys.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::ssh::transport {

// The binary packet protocol of RFC 4253 section 6: frames payloads into packets and back.
class transport_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The payload stays valid until the next receive_packet.
        virtual void packet_received(boost::asio::const_buffer payload) = 0;
        virtual void failed(const boost::system::error_code& error) = 0;
        virtual void send_limit_reached() = 0;
        virtual void output_drained() {}
    };

    virtual ~transport_t() = default;
    virtual void set_delegate(delegate_t* delegate) = 0;
    void send(std::string_view payload) { send_gathered(payload, {}, 0); }
    // Sends the payload that is `head` followed by the first `length` bytes of `body`; the
    // packet is built from them where it is sent, so the payload is never copied whole.
    virtual void send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                               std::size_t length) = 0;
    // Delivers the next packet's payload once.
    virtual void receive_packet() = 0;
    // Takes new algorithm objects into use for both directions; sequence numbers continue.
    virtual void set_newkeys(newkeys_t keys) = 0;
    // Bytes that may be sent before send_limit_reached; 0 is no limit.
    virtual void set_send_limit(std::uint32_t limit) = 0;
    // Writes out what is queued and closes the socket.
    virtual void stop() = 0;
};

}  // namespace vl::ssh::transport
