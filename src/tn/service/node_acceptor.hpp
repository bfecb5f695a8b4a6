#pragma once

#include "tn/util/service.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/link_store.hpp"

#include <boost/asio/io_context.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Listens for other nodes on the configured address.
// Not built yet: the service takes its place in the service list and does nothing.
class node_acceptor_t : public util::service_t {
public:
    node_acceptor_t(boost::asio::io_context&, const vl::TarnDConfig&, pki_t&, link_store_t&) {}
};

}  // namespace tn::service
