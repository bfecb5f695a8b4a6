#pragma once

#include "tn/link/node_id.hpp"
#include "vl/ssh/transport/transport_layer.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace tn::link {

// The server side of a node link's user authentication: the node user may log in with the
// node-id exchange (offered only when this node's id is not 0) or with any RSA key, whose
// node id then becomes the peer's. Five failed attempts end the connection.
class server_auth_t {
public:
    static constexpr unsigned max_attempts = 5;

    // Runs once: (null, peer id, transport) after success; (error, 0, null) otherwise.
    using completion_t = std::function<void(std::exception_ptr error, node_id_t peer,
                                            std::unique_ptr<vl::ssh::transport::transport_layer_t> transport)>;

    // Starts at once. Destroying the object earlier ends the authentication without a call.
    server_auth_t(boost::asio::io_context& io, node_id_t own_id,
                  std::unique_ptr<vl::ssh::transport::transport_layer_t> transport, completion_t completion);
    ~server_auth_t();
    server_auth_t(const server_auth_t&) = delete;
    server_auth_t& operator=(const server_auth_t&) = delete;

    class impl_t;

private:
    boost::asio::io_context& io_;
    std::unique_ptr<impl_t> impl_;
};

}  // namespace tn::link
