#include "tn/service/node_network.hpp"

#include "tn/service/channel_provider_factory.hpp"

namespace tn::service {

node_network_t::node_network_t(boost::asio::io_context& io, link_store_t& links, node_connector_t& connector,
                               dns::service_resolver_t& resolver, const boost::optional<dns::config_t>& dns_config,
                               discovery_t& discovery, pki_t& pki)
    : io_(&io),
      links_(&links),
      connector_(&connector),
      resolver_(&resolver),
      dns_config_(&dns_config),
      discovery_(&discovery),
      pki_(&pki) {}

std::unique_ptr<channel::channel_provider_t> node_network_t::make_uplink_provider(
    const vl::Uplink& setting, const channel::channel_descriptor_t& descriptor) const {
    return make_channel_provider(setting, *io_, descriptor, *dns_config_, *resolver_, *discovery_, *links_,
                                 *connector_);
}

}  // namespace tn::service
