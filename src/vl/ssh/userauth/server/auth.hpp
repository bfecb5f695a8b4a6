#pragma once

#include "vl/ssh/transport/transport_layer.hpp"
#include "vl/ssh/userauth/server/auth_context.hpp"
#include "vl/ssh/userauth/server/auth_method_factory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace vl::ssh::userauth::server {

// The server side of user authentication: runs the method a request names and answers with
// SSH_MSG_USERAUTH_SUCCESS or FAILURE. Policy (methods, attempts, changes of context) stays
// with the delegate, which gets the transport back after every attempt.
class auth_t : public transport::transport_layer_t::delegate_t, public auth_method_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual auth_method_factory_t& auth_method_factory() = 0;
        // True ends the attempt as failed when a request changes the context while a method runs.
        virtual bool reject_new_context(const auth_context_t& old_context, const auth_context_t& new_context) = 0;
        // SSH_MSG_USERAUTH_FAILURE has been sent.
        virtual void auth_failed(const auth_context_t& context, bool partial_success,
                                 std::unique_ptr<transport::transport_layer_t> transport) = 0;
        // True turns a method's success into partial success.
        virtual bool needs_more(const auth_context_t& context) = 0;
        // SSH_MSG_USERAUTH_SUCCESS has been sent.
        virtual void auth_succeeded(const auth_context_t& context,
                                    std::unique_ptr<transport::transport_layer_t> transport) = 0;
        virtual void auth_error(const boost::system::error_code& error) = 0;
    };

    explicit auth_t(boost::asio::io_context& io) : io_(io) {}

    // Waits for the next SSH_MSG_USERAUTH_REQUEST; called again for each further attempt.
    void start(std::unique_ptr<transport::transport_layer_t> transport, delegate_t* delegate);

    // transport_layer_t::delegate_t
    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const exception_t& error) override;

    // auth_method_t::delegate_t
    const std::string& session_id() const override { return transport_->session_id(); }
    const std::string& user() const override { return context_.user; }
    const std::string& service() const override { return context_.service; }
    void request_packet() override;
    void send(std::string payload) override;
    void auth_method_done(bool accepted) override;
    void fail(const exception_t& error) override;

private:
    void handle_request(const auth_context_t& context, boost::asio::const_buffer data);
    void send_failure(bool partial_success);
    void drop_method();
    void release_transport();
    // Clears the delegate pointer before the call, so the delegate may start again.
    delegate_t* hand_over();

    boost::asio::io_context& io_;
    delegate_t* delegate_ = nullptr;
    std::unique_ptr<transport::transport_layer_t> transport_;
    auth_context_t context_;
    std::unique_ptr<auth_method_t> method_;
};

}  // namespace vl::ssh::userauth::server
