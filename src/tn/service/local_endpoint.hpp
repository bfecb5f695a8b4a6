#pragma once

#include "tn/io/local_acceptor.hpp"
#include "tn/io/message_stream.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace tn::service {

// The local socket of a channel service or an adaptor: a Unix-domain listener that follows a
// configured path. It binds while the process's file-mode mask is 006 and then gives the
// socket file the trusted group (see set_socket_group); it binds again only when the path
// changes, and an emptied path closes it. Closing removes the socket file. Accepted clients go
// to the delegate at once and are the delegate's from then on: closing or rebinding leaves
// them connected. Every log line begins with the owner's prefix ("FILE channel: ").
class local_endpoint_t {
public:
    // Listens nowhere. The delegate and the event loop must outlive the endpoint.
    local_endpoint_t(io::local_acceptor_t::delegate_t& delegate, boost::asio::io_context& io, std::string log_prefix);
    local_endpoint_t(const local_endpoint_t&) = delete;
    local_endpoint_t& operator=(const local_endpoint_t&) = delete;
    // Closes the listener and removes its socket file, without a log line.
    ~local_endpoint_t();

    // Follows the configured `path`, with `group` for the socket file:
    // - the path listened on (an empty one equal to an empty setting): nothing, not even the
    //   group is set again;
    // - empty: closes the listener and logs at notice "not accepting local clients";
    // - any other path: closes the listener, binds on the path and logs at notice "accepting
    //   local clients at " and the path.
    // Throws on a path longer than io::max_socket_path_size bytes ("Cannot bind to <path>",
    // ENAMETOOLONG), a failed bind or listen, a group that cannot be given; the endpoint then
    // listens nowhere, has left no socket file, and the next call binds again.
    void follow(const std::string& path, const std::string& group);

    // The path listened on; empty while listening nowhere.
    const std::string& path() const { return path_; }

private:
    io::local_acceptor_t::delegate_t& delegate_;
    boost::asio::io_context& io_;
    const std::string log_prefix_;
    std::unique_ptr<io::local_acceptor_t> listener_;
    std::string path_;
};

// An accepted local client as the stream of length-prefixed messages every local socket of
// this daemon speaks.
std::unique_ptr<io::message_stream_t> local_client_stream(io::local_acceptor_t::socket_t client);

}  // namespace tn::service
