#pragma once

#include "vl/ssh/exception.hpp"

#include <boost/asio/buffer.hpp>

#include <string>

namespace vl::ssh::userauth::client {

// One user-authentication method of a client.
class auth_method_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual const std::string& session_id() const = 0;
        virtual const std::string& user() const = 0;
        virtual const std::string& service() const = 0;
        // Sends one complete message the method built.
        virtual void send(std::string payload) = 0;
        // The method gives up.
        virtual void abort() = 0;
        // The method hit an error: the connection ends.
        virtual void fail(const exception_t& error) = 0;
    };

    virtual ~auth_method_t() = default;
    virtual const std::string& name() const = 0;
    // Appends the method-specific fields of SSH_MSG_USERAUTH_REQUEST after the method name.
    virtual void write_request(delegate_t& delegate, std::string& payload) = 0;
    // A user-authentication message the authenticator does not handle, number included.
    virtual void packet_received(boost::asio::const_buffer payload) = 0;
};

}  // namespace vl::ssh::userauth::client
