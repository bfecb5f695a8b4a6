#pragma once

#include "vl/ssh/exception.hpp"
#include "vl/ssh/transport/newkeys.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

namespace vl::ssh::transport {

// Runs the key exchanges of one transport (RFC 4253 sections 7 and 8).
class kex_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void kex_done(newkeys_t keys, std::string exchange_hash) = 0;
        virtual void kex_failed(const exception_t& error) = 0;
        // Sent at once, ahead of service packets held back during the exchange.
        virtual void send_kex_packet(std::string payload) = 0;
        virtual void request_packet() = 0;
    };

    virtual ~kex_t() = default;
    // This side starts an exchange.
    virtual void start_active(delegate_t* delegate) = 0;
    // The peer started one with the given SSH_MSG_KEXINIT.
    virtual void start_passive(delegate_t* delegate, boost::asio::const_buffer kexinit) = 0;
    // One key-exchange packet (numbers 20 to 49) that the exchange asked for.
    virtual void packet_received(boost::asio::const_buffer payload) = 0;
    // The exchange hash of the first exchange; meaningful once it has completed.
    virtual const std::string& session_id() const = 0;
};

}  // namespace vl::ssh::transport
