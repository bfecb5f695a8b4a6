/*
 * Runs one server session from authentication to its end. The transport moves into the
 * authenticator, comes back with each failed attempt to be retried or disconnected, and on success
 * moves on into the connection, whose channels become echoes. Every ending goes through finish,
 * which reports a status once and tears down on a later turn of the loop.
 */
#include "user_server.hpp"

#include "user_keys.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"

#include <boost/asio/post.hpp>

#include <iostream>

namespace {

using namespace vl::ssh;
using connection::connection_t;

}  // namespace

// Throws if the authorized keys cannot be loaded, so no session exists without them.
user_server_t::user_server_t(boost::asio::io_context& io, const options_t& options, std::function<void(int)> done)
    : io_(io), options_(options), done_(std::move(done)), auth_(io) {
    userauth::server::auth_method::add_publickey(methods_, io, load_authorized_keys(options.authorized_keys),
                                                 "ssh-connection");
}

user_server_t::~user_server_t() = default;

void user_server_t::start(std::unique_ptr<transport::transport_layer_t> transport) {
    auth_.start(std::move(transport), this);
}

void user_server_t::auth_failed(const userauth::server::auth_context_t& context, bool,
                                std::unique_ptr<transport::transport_layer_t> transport) {
    // Failures add up over the whole session, whatever the user or method. The first prints 4
    // attempts remaining; the fifth prints 0 and disconnects.
    ++failures_;
    std::cout << "auth failed: user " << context.user << ", method " << context.method << " ("
              << max_failed_attempts - failures_ << " attempts remain)" << std::endl;
    if (failures_ >= max_failed_attempts) {
        std::cout << "too many failed auth attempts" << std::endl;
        transport->disconnect(reason_code(disconnect_reason_t::no_more_auth_methods_available),
                              "Too many failed auth attempts");
        // The disconnect comes first because finish takes the transport away. Running out of
        // attempts counts as a normal end, status 0.
        finish(0, std::move(transport));
        return;
    }
    auth_.start(std::move(transport), this);
}

void user_server_t::auth_succeeded(const userauth::server::auth_context_t& context,
                                   std::unique_ptr<transport::transport_layer_t> transport) {
    std::cout << "authenticated: user " << context.user << ", method " << context.method << std::endl;
    connection_ = std::make_unique<connection_t>(io_, std::move(transport));
    // Zero leaves the connection's keepalive settings untouched.
    if (options_.keepalive_ms != 0) {
        connection_->set_keepalive_parameters(options_.keepalive_ms, 3);
    }
    connection_->start(this);
}

void user_server_t::auth_error(const boost::system::error_code& error) {
    std::cout << "failed: " << error.message() << std::endl;
    finish(1, nullptr);
}

void user_server_t::channel_open_requested(const std::string& type, boost::asio::const_buffer,
                                           connection_t::channel_open_responder_t responder) {
    if (type != "direct-tcpip") {
        std::cout << "refused channel " << type << std::endl;
        responder(reason_code(open_channel_failure_t::unknown_channel_type), "unknown channel type", "", {});
        return;
    }
    std::unique_ptr<connection::channel_t> channel = responder(0, "", "", {});
    std::cout << "echo channel open" << std::endl;
    // The map owns each echo under its own address, so the end callback can find its entry.
    // Erasing it destroys the echo that made the call, which must not use its members afterwards.
    auto echo =
        std::make_unique<echo_channel_t>(std::move(channel), [this](echo_channel_t* ended) { echoes_.erase(ended); });
    echo_channel_t* key = echo.get();
    echoes_.emplace(key, std::move(echo));
}

void user_server_t::global_request_received(const std::string&, boost::asio::const_buffer,
                                            connection_t::global_request_responder_t responder) {
    responder(false, "");
}

void user_server_t::failed(const boost::system::error_code& error) {
    std::cout << "failed: " << error.message() << std::endl;
    // A peer that says goodbye or closes the connection ends the session normally.
    const bool protocol_fault = error.category() == vl::ssh::error_category();
    // An error from the SSH library's own category gives 1; one from another category, such as a
    // socket error, gives 0.
    finish(protocol_fault ? 1 : 0, nullptr);
}

// The first call decides the status; later ones return at once because done_ is empty by then.
void user_server_t::finish(int status, std::unique_ptr<transport::transport_layer_t> transport) {
    if (!done_) {
        return;
    }
    // The members go only while this object lives; `done` runs either way.
    auto release = callbacks_.wrap([this] {
        // Echoes hold channels of the connection, so they go before it.
        echoes_.clear();
        connection_.reset();
    });
    // Posted because the caller may be a callback of the very connection to be destroyed. The
    // handler also keeps a handed-over transport alive until it has run.
    boost::asio::post(io_, [status, release = std::move(release), done = std::move(done_),
                            owned = std::shared_ptr<transport::transport_layer_t>(std::move(transport))]() mutable {
        release();
        done(status);
    });
    // A moved-from function is not guaranteed to be empty, and the guard above relies on it being
    // so.
    done_ = nullptr;
}
