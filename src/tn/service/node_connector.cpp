#include "tn/service/node_connector.hpp"

#include "tn/service/node_credentials.hpp"

namespace tn::service {

node_connector_t::node_connector_t(boost::asio::io_context& io, pki_t& pki, link_store_t& links)
    : pki_(pki), links_(links), connector_(io, make_client_credentials(pki, links), links.store()) {}

void node_connector_t::reload() { connector_.set_credentials(make_client_credentials(pki_, links_)); }

}  // namespace tn::service
