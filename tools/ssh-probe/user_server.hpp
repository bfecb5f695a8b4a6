/*
 * Declares a session object that is the delegate of both the authenticator and the connection, so
 * one object sees the transport pass from the first stage to the second. The failure count, the
 * echo map and the completion callback are shared by those callbacks, and the declaration order of
 * the members sets a teardown order that matters.
 */
#pragma once

#include "echo_channel.hpp"
#include "options.hpp"

#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/userauth/server/auth.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>

// A server past the service step: "publickey" against the authorized keys, at most five
// failed attempts, then the connection protocol with an echo on every "direct-tcpip" channel.
class user_server_t : public vl::ssh::userauth::server::auth_t::delegate_t,
                      public vl::ssh::connection::connection_t::delegate_t {
public:
    static constexpr unsigned max_failed_attempts = 5;

    user_server_t(boost::asio::io_context& io, const options_t& options, std::function<void(int)> done);
    ~user_server_t() override;

    void start(std::unique_ptr<vl::ssh::transport::transport_layer_t> transport);

    // auth_t::delegate_t
    vl::ssh::userauth::server::auth_method_factory_t& auth_method_factory() override { return methods_; }
    // A client may change its context between attempts; the failure count carries on regardless.
    bool reject_new_context(const vl::ssh::userauth::server::auth_context_t&,
                            const vl::ssh::userauth::server::auth_context_t&) override {
        return false;
    }
    void auth_failed(const vl::ssh::userauth::server::auth_context_t& context, bool partial_success,
                     std::unique_ptr<vl::ssh::transport::transport_layer_t> transport) override;
    // One successful method is enough to log in.
    bool needs_more(const vl::ssh::userauth::server::auth_context_t&) override { return false; }
    void auth_succeeded(const vl::ssh::userauth::server::auth_context_t& context,
                        std::unique_ptr<vl::ssh::transport::transport_layer_t> transport) override;
    void auth_error(const boost::system::error_code& error) override;

    // connection_t::delegate_t
    void channel_open_requested(const std::string& type, boost::asio::const_buffer data,
                                vl::ssh::connection::connection_t::channel_open_responder_t responder) override;
    void global_request_received(const std::string& name, boost::asio::const_buffer data,
                                 vl::ssh::connection::connection_t::global_request_responder_t responder) override;
    void failed(const boost::system::error_code& error) override;

private:
    // Pass the transport only where the caller still owns it, otherwise null.
    void finish(int status, std::unique_ptr<vl::ssh::transport::transport_layer_t> transport);

    boost::asio::io_context& io_;
    // Held by reference, so the options must outlive this object.
    const options_t& options_;
    // Emptied by finish, which marks the session as ended.
    std::function<void(int)> done_;
    vl::ssh::userauth::server::auth_method_factory_impl_t methods_;
    vl::ssh::userauth::server::auth_t auth_;
    unsigned failures_ = 0;
    // Null until authentication succeeds, and again after the teardown.
    std::unique_ptr<vl::ssh::connection::connection_t> connection_;
    // Declared after connection_ so that the destructor, too, drops the echoes before the
    // connection.
    std::map<echo_channel_t*, std::unique_ptr<echo_channel_t>> echoes_;
    vl::ssh::util::callback_wrapper_t callbacks_;
};
