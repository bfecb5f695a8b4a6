/*
 * Takes an accepted socket through key exchange and user authentication to a link_t. impl_t starts
 * the transport creator in its constructor; transport_done gives the finished transport to a
 * server_auth_t, auth_done wraps it in a connection and a link, and a failure at either stage goes
 * straight to finish. The credentials getter is called at construction, for the own id used in
 * authentication, and again whenever the algorithm factory is built, for the host keys, so the two
 * can come from different records.
 */
#include "tn/link/server_handshake.hpp"

#include "tn/link/handshake_error.hpp"
#include "tn/link/server_auth.hpp"
#include "tn/util/log.hpp"
#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/signature_capable_hostkey/registration.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"

#include <openssl/rsa.h>

#include <stdexcept>

namespace tn::link {

namespace {

using vl::ssh::transport::transport_layer_creator_t;
using vl::ssh::transport::transport_layer_t;
namespace ssh_util = vl::ssh::util;

// A handle that borrows the key and keeps its owner alive while a signer uses it.
ssh_util::scoped_evp_pkey_t shared_handle(const std::shared_ptr<pki::x509::private_key_t>& key) {
    // The deleter frees nothing, but its capture matters: it holds the shared_ptr until the handle
    // is gone, and without it the key could be freed under the signer.
    return ssh_util::scoped_evp_pkey_t(key->get(), [key](EVP_PKEY*) {});
}

// Throws when a key or the chain cannot be used; server_make_algo_factory catches that and drops
// whatever was added before the throw.
void add_host_keys(vl::ssh::transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                   const server_handshake_t::credentials_t& credentials) {
    namespace hostkey = vl::ssh::signature_capable_hostkey;
    // A GOST key without certificate bytes is passed over without an error, and the RSA key is
    // still tried.
    if (credentials.gost_key && !credentials.certificate.empty()) {
        ssh_util::scoped_evp_pkey_t key = shared_handle(credentials.gost_key);
        // The chain is loaded while key is still held here, because the registration below takes
        // the handle away.
        const ssh_util::certificate_chain_t chain = ssh_util::load_certificate_chain_for_key(
            key, credentials.certificate.data(), credentials.certificate.size());
        hostkey::add_x509v3_gost2001(factory, io, std::move(key), chain);
    }
    if (credentials.rsa_key) {
        // get1 adds a reference of its own, which the freeing handle drops later, so this RSA
        // object does not depend on the credentials record staying alive. The result is null when
        // the key is not an RSA key.
        RSA* rsa = EVP_PKEY_get1_RSA(credentials.rsa_key->get());
        if (rsa == nullptr) {
            throw vl::ssh::openssl_error("EVP_PKEY_get1_RSA");
        }
        hostkey::add_ssh_rsa(factory, io, ssh_util::scoped_rsa_t(rsa, ssh_util::scoped_rsa_t::freeing));
    }
}

}  // namespace

std::shared_ptr<vl::ssh::transport::algo_factory_t> server_make_algo_factory(
    boost::asio::io_context& io, const server_handshake_t::credentials_getter_t& credentials) {
    using vl::ssh::transport::make_algo_factory_server;
    std::shared_ptr<vl::ssh::transport::algo_factory_server_t> factory =
        make_algo_factory_server(io, vl::ssh::transport::server_keys_t());
    // Asking the getter on each call lets a later key exchange pick up credentials replaced in the
    // meantime. The shared pointer keeps this one record alive while its keys are made.
    const std::shared_ptr<const server_handshake_t::credentials_t> record = credentials();
    if (!record) {
        util::log_debug("No credentials");
        return factory;
    }
    try {
        add_host_keys(*factory, io, *record);
    } catch (const std::exception& e) {
        // Thrown out of the key exchange this would end the daemon; it ends this exchange.
        util::log_error("Cannot make the host keys: ", e.what());
        // A fresh factory is returned because the first may be half filled: if the GOST key was
        // added and the RSA key then threw, neither is offered.
        return make_algo_factory_server(io, vl::ssh::transport::server_keys_t());
    }
    return factory;
}

class server_handshake_t::impl_t {
public:
    // The getter is called in the initializer list, before the body moves it into the factory
    // lambda. Capturing io by reference is sound after the constructor returns, as it names the
    // caller's io_context and not a local.
    impl_t(boost::asio::io_context& io, credentials_getter_t credentials, boost::asio::ip::tcp::socket socket,
           result_handler_t handler)
        : io_(io), credentials_(credentials()), creator_(io), handler_(std::move(handler)) {
        creator_.create_transport_layer(
            std::make_unique<vl::ssh::io::socket_impl_t>(std::move(socket)), transport_layer_creator_t::role_t::server,
            [&io, credentials = std::move(credentials)] { return server_make_algo_factory(io, credentials); },
            [this](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                transport_done(error, std::move(transport));
            });
    }

private:
    void transport_done(const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
        if (error != nullptr) {
            finish(make_handshake_error(*error), node_id_t(), nullptr);
            return;
        }
        util::log_debug("Transport layer created successfully");
        // The id is the one read at construction, even if the credentials have changed since.
        // Without a record it is 0, which makes server_auth_t leave out the id exchange.
        const node_id_t own_id = credentials_ ? credentials_->own_id : node_id_t();
        // The callback may use this because auth_ is owned here: destroying the handshake destroys
        // auth_, which discards its completion.
        auth_ = std::make_unique<server_auth_t>(
            io_, own_id, std::move(transport),
            [this](std::exception_ptr auth_error, node_id_t peer, std::unique_ptr<transport_layer_t> authenticated) {
                auth_done(std::move(auth_error), peer, std::move(authenticated));
            });
    }

    // Runs inside the completion of auth_, so auth_ is left in place here and goes with this
    // object.
    void auth_done(std::exception_ptr error, node_id_t peer, std::unique_ptr<transport_layer_t> transport) {
        if (error) {
            finish(std::move(error), node_id_t(), nullptr);
            return;
        }
        auto connection = std::make_unique<vl::ssh::connection::connection_t>(io_, std::move(transport));
        finish(nullptr, peer, std::make_unique<link_t>(io_, std::move(connection)));
    }

    // The owner may destroy this object from inside the handler.
    void finish(std::exception_ptr error, node_id_t peer, std::unique_ptr<link_t> link) {
        // The local keeps the callable alive if the handler destroys this object and handler_ with
        // it. No member is touched after the call.
        result_handler_t handler = std::move(handler_);
        handler(std::move(error), peer, std::move(link));
    }

    boost::asio::io_context& io_;
    std::shared_ptr<const credentials_t> credentials_;
    transport_layer_creator_t creator_;
    std::unique_ptr<server_auth_t> auth_;
    result_handler_t handler_;
};

server_handshake_t::server_handshake_t(boost::asio::io_context& io, credentials_getter_t credentials,
                                       boost::asio::ip::tcp::socket socket, result_handler_t handler)
    : impl_(std::make_unique<impl_t>(io, std::move(credentials), std::move(socket), std::move(handler))) {}

// Defined here because impl_t must be a complete type where the unique_ptr deletes it.
server_handshake_t::~server_handshake_t() = default;

}  // namespace tn::link
