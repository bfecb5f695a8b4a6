#pragma once

#include "tn/util/service.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/link_store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Listens for other nodes on the configured address.
// Not built yet: the service takes its place in the service list and does nothing.
class node_acceptor_t : public util::service_t {
public:
    node_acceptor_t(boost::asio::io_context&, const vl::TarnDConfig&, pki_t&, link_store_t&) {}

    // The endpoint the listening socket is bound to, asked of the system, or none while the
    // node does not listen for links (as of the last reload). Nothing listens yet.
    virtual std::optional<boost::asio::ip::tcp::endpoint> listening_endpoint() const { return std::nullopt; }
};

}  // namespace tn::service
