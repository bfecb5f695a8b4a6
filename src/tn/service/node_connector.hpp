#pragma once

#include "tn/util/service.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/link_store.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::service {

// Connects to uplink nodes with the client credentials.
// Not built yet: the service takes its place in the service list and does nothing.
class node_connector_t : public util::service_t {
public:
    node_connector_t(boost::asio::io_context&, pki_t&, link_store_t&) {}
};

}  // namespace tn::service
