#pragma once

#include "tn/link/link.hpp"
#include "tn/link/node_id.hpp"
#include "vl/ssh/transport/algo_factory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tn::link {

// Turns one TCP connection to another node into a node link: the SSH transport as client,
// judging the server's host key by the node network's trust policy, then the client
// authentication with the node-id exchange, then the connection layer. The link is handed
// over not yet started.
class client_handshake_t {
public:
    struct credentials_t {
        node_id_t own_id;
        // PEM CA certificates; when present only a GOST certificate chained to one of them and
        // carrying NODE_EKU_OID is accepted, otherwise any "ssh-rsa" host key is.
        std::vector<char> ca;
        // A CA is configured but cannot be used: no server is trusted at all.
        bool ca_unusable = false;
    };
    // The record current at the moment of the call; possibly empty.
    using credentials_getter_t = std::function<std::shared_ptr<const credentials_t>()>;

    // Runs once: (null, the server's id, the link) or (error, 0, null).
    using result_handler_t =
        std::function<void(std::exception_ptr error, node_id_t peer, std::unique_ptr<link_t> link)>;

    // Starts at once; destroying the handshake before its result ends the connection without
    // one. The owner may destroy it from inside the result handler.
    client_handshake_t(boost::asio::io_context& io, credentials_getter_t credentials,
                       boost::asio::ip::tcp::socket socket, result_handler_t handler);
    ~client_handshake_t();
    client_handshake_t(const client_handshake_t&) = delete;
    client_handshake_t& operator=(const client_handshake_t&) = delete;

    class impl_t;

private:
    std::unique_ptr<impl_t> impl_;
};

// The algorithms of one key exchange with the one host-key algorithm the current credentials
// trust: "x509v3-gost2001@" VENDOR_DOMAIN with CA certificates, "ssh-rsa" without, none when
// the configured CA cannot be used. An accepted host key writes its node id to `server_id`
// while that still exists.
std::shared_ptr<vl::ssh::transport::algo_factory_t> make_algo_factory(
    boost::asio::io_context& io, const client_handshake_t::credentials_getter_t& credentials,
    std::weak_ptr<node_id_t> server_id);

}  // namespace tn::link
