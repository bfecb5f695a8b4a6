#pragma once

#include "tn/link/node_acceptor.hpp"
#include "tn/link/server_handshake.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/pki.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Keeps a node acceptor listening on the configured listen_address, with the server
// credentials of the latest configuration: the same endpoint keeps the acceptor, another
// one replaces it, none removes it. Links already made are never touched.
class node_acceptor_t : public util::service_t {
public:
    node_acceptor_t(boost::asio::io_context& io, const vl::TarnDConfig& config, pki_t& pki, link_store_t& links);

    // Throws when listen_address is unusable or the listener cannot be set up.
    void reload() override;

    // Null while not listening.
    link::node_acceptor_t* acceptor() const { return acceptor_.get(); }

    // The endpoint the listening socket is bound to, asked of the system, or none while the
    // node does not listen for links.
    virtual std::optional<boost::asio::ip::tcp::endpoint> listening_endpoint() const;

private:
    boost::asio::io_context& io_;
    const vl::TarnDConfig& config_;
    pki_t& pki_;
    link_store_t& links_;
    std::unique_ptr<link::node_acceptor_t> acceptor_;
    boost::asio::ip::tcp::endpoint listen_endpoint_;
    using credentials_holder_t = std::shared_ptr<const link::server_handshake_t::credentials_t>;
    // Shared with the credential getters of the handshakes and the links they made, which may
    // outlive this service.
    std::shared_ptr<credentials_holder_t> credentials_ = std::make_shared<credentials_holder_t>();
};

}  // namespace tn::service
