#pragma once

#include "vl/ssh/exception.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

namespace vl::ssh::userauth::server {

// One user-authentication method of a server, made for one request.
class auth_method_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual const std::string& session_id() const = 0;
        virtual const std::string& user() const = 0;
        virtual const std::string& service() const = 0;
        // Delivers the next message to the method.
        virtual void request_packet() = 0;
        virtual void send(std::string payload) = 0;
        // The method has decided.
        virtual void auth_method_done(bool accepted) = 0;
        virtual void fail(const exception_t& error) = 0;
    };

    virtual ~auth_method_t() = default;
    // The method-specific bytes of the request, after the method name.
    virtual void handle_request(delegate_t& delegate, boost::asio::const_buffer data) = 0;
    virtual void packet_received(boost::asio::const_buffer data) = 0;
};

}  // namespace vl::ssh::userauth::server
