#pragma once

#include "flooder.hpp"
#include "options.hpp"

#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/timer_impl.hpp"
#include "vl/ssh/userauth/client/auth.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A client past the service step: "none", then "publickey" with the user key, then the
// connection protocol: a command (`--exec`) or a channel that carries `--send` bytes and
// expects them back; or, with `--until flood`, a flood of global requests that never reads.
class user_client_t : public vl::ssh::connection::connection_t::delegate_t,
                      public vl::ssh::connection::channel_t::request_handler_t {
public:
    user_client_t(boost::asio::io_context& io, const options_t& options, std::function<void(int)> done);
    ~user_client_t() override;

    void start(std::unique_ptr<vl::ssh::transport::transport_layer_t> transport);

    // connection_t::delegate_t
    void channel_open_requested(const std::string& type, boost::asio::const_buffer data,
                                vl::ssh::connection::connection_t::channel_open_responder_t responder) override;
    void global_request_received(const std::string& name, boost::asio::const_buffer data,
                                 vl::ssh::connection::connection_t::global_request_responder_t responder) override;
    void failed(const boost::system::error_code& error) override;

    // channel_t::request_handler_t
    void on_request(const std::string& type, boost::asio::const_buffer data,
                    vl::ssh::connection::channel_t::reply_handler_t reply) override;
    void on_closed(const boost::system::error_code& error) override;

private:
    using auth_result_t = vl::ssh::userauth::client::auth_t::auth_result_t;

    // Prints the outcome of one authentication attempt; on an error also ends the run with
    // status 1 and answers true.
    bool report_auth(const char* method, const boost::system::error_code& error, auth_result_t result,
                     const std::set<std::string>& methods);
    void after_none(std::set<std::string> methods, std::unique_ptr<vl::ssh::transport::transport_layer_t> transport);
    void connect(std::unique_ptr<vl::ssh::transport::transport_layer_t> transport);
    void channel_opened(std::unique_ptr<vl::ssh::connection::channel_t> channel);
    void read_stream(std::uint32_t id);
    void send_data();
    void read_echo();
    void finish(int status);

    boost::asio::io_context& io_;
    const options_t& options_;
    std::function<void(int)> done_;
    vl::ssh::userauth::client::auth_t auth_;
    std::unique_ptr<vl::ssh::transport::transport_layer_t> idle_transport_;
    std::unique_ptr<vl::ssh::connection::connection_t> connection_;
    std::unique_ptr<flooder_t> flooder_;
    std::unique_ptr<vl::ssh::connection::channel_t> channel_;
    vl::ssh::io::timer_impl_t hold_timer_;
    std::optional<std::uint32_t> exit_status_;
    std::array<std::array<char, 16384>, 2> read_buffers_{};
    std::string outgoing_;
    std::string echoed_;
    vl::ssh::util::callback_wrapper_t callbacks_;
};
