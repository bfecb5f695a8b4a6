#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <memory>

namespace vl {
class Uplink;
}

namespace tn::service {

// The provider of a channel's uplink setting: none (or no kind set) gives null, socket the
// static provider for that address and port, dns the DNS provider for the service in the
// configured domain or else the resolv.conf search domains, discover the discovery provider.
// Nothing connects or resolves before the provider's first get_channel. Throws
// boost::system::system_error with EINVAL when a socket uplink names no IP address (a host
// name, say) or a port outside 1..65535.
std::unique_ptr<channel::channel_provider_t> make_channel_provider(
    const vl::Uplink& uplink, boost::asio::io_context& io, const channel::channel_descriptor_t& descriptor,
    const boost::optional<dns::config_t>& dns_config, dns::service_resolver_t& resolver, discovery_t& discovery,
    link_store_t& links, node_connector_t& connector);

}  // namespace tn::service
