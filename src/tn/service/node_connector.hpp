#pragma once

#include "tn/link/node_connector.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/pki.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::service {

// Owns the node connector and keeps its client credentials those of the latest configuration.
class node_connector_t : public util::service_t {
public:
    node_connector_t(boost::asio::io_context& io, pki_t& pki, link_store_t& links);

    void reload() override;

    link::node_connector_t& connector() { return connector_; }

private:
    pki_t& pki_;
    link_store_t& links_;
    link::node_connector_t connector_;
};

}  // namespace tn::service
