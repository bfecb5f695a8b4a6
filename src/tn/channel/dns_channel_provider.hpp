#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tn::channel {

// The provider of an uplink named by a DNS SRV service in a list of domains (each tried,
// sorted and without duplicates). The SRV resolver does not resolve yet, so no domain yields
// an endpoint and every request ends with "Cannot find service ... in domains { ... }"; the
// connector, store, descriptor and endpoint filter are taken for the endpoints it will give.
class dns_channel_provider_t : public channel_provider_t, private util::callback_wrapper_t {
public:
    dns_channel_provider_t(boost::asio::io_context& io, dns::service_resolver_t& resolver,
                           link::node_connector_t& connector, link::link_store_t& store,
                           const channel_descriptor_t& descriptor, std::string service_name,
                           std::vector<std::string> domains,
                           std::function<bool(boost::asio::ip::tcp::endpoint)> endpoint_filter);

    // Answers from the event loop, never from inside the call.
    void get_channel(callback_t callback) override;

private:
    boost::asio::io_context& io_;
    std::string service_name_;
    std::set<std::string> domains_;
};

}  // namespace tn::channel
