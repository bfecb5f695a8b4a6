#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <memory>

namespace vl {
class Uplink;
}

namespace tn::service {

// What a channel service uses of the node network: the event loop, the link store, the node
// connector, the SRV resolver with the held DNS configuration, discovery and the PKI service.
// It only refers to those services, which must outlive it and every copy of it; a copy is as
// good as the original.
class node_network_t {
public:
    node_network_t(boost::asio::io_context& io, link_store_t& links, node_connector_t& connector,
                   dns::service_resolver_t& resolver, const boost::optional<dns::config_t>& dns_config,
                   discovery_t& discovery, pki_t& pki);

    boost::asio::io_context& io() const { return *io_; }
    link::link_store_t& links() const { return links_->store(); }
    // The DNS configuration as last loaded; none before the first load or when it failed.
    const boost::optional<dns::config_t>& dns_config() const { return *dns_config_; }
    // Whether the configuration being applied changed the node's credentials (pki_t::changed).
    bool credentials_changed() const { return pki_->changed(); }

    // The provider of `descriptor`'s channels for the uplink `setting`: make_channel_provider
    // over this network. Null for no uplink; throws on a setting it cannot build.
    std::unique_ptr<channel::channel_provider_t> make_uplink_provider(
        const vl::Uplink& setting, const channel::channel_descriptor_t& descriptor) const;

private:
    boost::asio::io_context* io_;
    link_store_t* links_;
    node_connector_t* connector_;
    dns::service_resolver_t* resolver_;
    const boost::optional<dns::config_t>* dns_config_;
    discovery_t* discovery_;
    pki_t* pki_;
};

}  // namespace tn::service
