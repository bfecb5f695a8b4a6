#pragma once

#include "vl/ssh/transport/transport_layer.hpp"
#include "vl/ssh/userauth/client/auth_method.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vl::ssh::userauth::client {

// The client side of user authentication: one attempt with one method per `authenticate`,
// ending with the server's answer and the transport handed back.
class auth_t : public transport::transport_layer_t::delegate_t, public auth_method_t::delegate_t {
public:
    enum class auth_result_t : int { succeeded = 0, partially_succeeded = 1, failed = 2, aborted = 3 };
    // The methods that can continue, and the transport (null after an error).
    using handler_t =
        std::function<void(const boost::system::error_code& error, auth_result_t result, std::set<std::string> methods,
                           std::unique_ptr<transport::transport_layer_t> transport)>;

    explicit auth_t(boost::asio::io_context& io) : io_(io) {}

    // The handler runs exactly once per attempt, unless the authenticator is destroyed first.
    void authenticate(std::unique_ptr<transport::transport_layer_t> transport, std::unique_ptr<auth_method_t> method,
                      std::string user, std::string service, handler_t handler);

    // transport_layer_t::delegate_t
    void packet_received(boost::asio::const_buffer payload) override;
    void failed(const exception_t& error) override;

    // auth_method_t::delegate_t
    const std::string& session_id() const override { return transport_->session_id(); }
    const std::string& user() const override { return user_; }
    const std::string& service() const override { return service_; }
    void send(std::string payload) override;
    void abort() override;
    void fail(const exception_t& error) override;

private:
    void drop_method();
    void release_transport();
    void finish(const boost::system::error_code& error, auth_result_t result, std::set<std::string> methods);

    boost::asio::io_context& io_;
    std::string user_;
    std::string service_;
    std::unique_ptr<transport::transport_layer_t> transport_;
    std::unique_ptr<auth_method_t> method_;
    handler_t handler_;
};

}  // namespace vl::ssh::userauth::client
