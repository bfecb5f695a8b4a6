#pragma once

#include "tn/link/node_id.hpp"
#include "vl/ssh/transport/transport_layer.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace tn::link {

// The client side of a node link's user authentication, as the node user: "none" first, then,
// when the server offers it and this node has an id, the node-id exchange.
class client_auth_t {
public:
    // Runs once: (null, the server's announced id or 0, transport) after success; (error, 0,
    // the transport handed back or null) otherwise.
    using completion_t = std::function<void(std::exception_ptr error, node_id_t peer,
                                            std::unique_ptr<vl::ssh::transport::transport_layer_t> transport)>;

    // Starts at once. Destroying the object earlier ends the authentication without a call.
    client_auth_t(boost::asio::io_context& io, node_id_t own_id,
                  std::unique_ptr<vl::ssh::transport::transport_layer_t> transport, completion_t completion);
    ~client_auth_t();
    client_auth_t(const client_auth_t&) = delete;
    client_auth_t& operator=(const client_auth_t&) = delete;

    class impl_t;

private:
    boost::asio::io_context& io_;
    std::unique_ptr<impl_t> impl_;
};

}  // namespace tn::link
