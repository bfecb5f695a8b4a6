#pragma once

#include "tn/link/link.hpp"
#include "tn/link/node_id.hpp"
#include "tn/pki/x509/private_key.hpp"
#include "vl/ssh/transport/algo_factory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tn::link {

// Turns one accepted TCP connection into a node link: the SSH transport as server with host
// keys made from the node's credentials, then the server authentication with the node-id
// exchange, then the connection layer. The link is handed over not yet started.
class server_handshake_t {
public:
    struct credentials_t {
        node_id_t own_id;
        std::shared_ptr<pki::x509::private_key_t> rsa_key;
        std::shared_ptr<pki::x509::private_key_t> gost_key;
        // The PEM chain of the GOST key, its own certificate first.
        std::vector<char> certificate;
    };
    // The record current at the moment of the call; possibly empty.
    using credentials_getter_t = std::function<std::shared_ptr<const credentials_t>()>;

    // Runs once: (null, the client's id, the link) or (error, 0, null).
    using result_handler_t =
        std::function<void(std::exception_ptr error, node_id_t peer, std::unique_ptr<link_t> link)>;

    // Starts at once; destroying the handshake before its result ends the connection without
    // one. The owner may destroy it from inside the result handler.
    server_handshake_t(boost::asio::io_context& io, credentials_getter_t credentials,
                       boost::asio::ip::tcp::socket socket, result_handler_t handler);
    ~server_handshake_t();
    server_handshake_t(const server_handshake_t&) = delete;
    server_handshake_t& operator=(const server_handshake_t&) = delete;

    class impl_t;

private:
    std::unique_ptr<impl_t> impl_;
};

// The algorithms of one key exchange with the host keys of the current credentials: the GOST
// certificate key (when there are a GOST key and certificate bytes), then "ssh-rsa" (when there
// is an RSA key). Credentials that cannot be turned into host keys are logged as an error
// and offer none, which fails that key exchange alone.
std::shared_ptr<vl::ssh::transport::algo_factory_t> server_make_algo_factory(
    boost::asio::io_context& io, const server_handshake_t::credentials_getter_t& credentials);

}  // namespace tn::link
