#include "tn/service/channel_provider_factory.hpp"

#include "tn/channel/discovery_channel_provider.hpp"
#include "tn/channel/dns_channel_provider.hpp"
#include "tn/channel/static_channel_provider.hpp"
#include "uplink.pb.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace tn::service {

namespace {

boost::system::system_error invalid_argument(const std::string& what) {
    return boost::system::system_error(EINVAL, boost::system::system_category(), what);
}

// IPv6 first, then IPv4; a host name is no address.
boost::asio::ip::tcp::endpoint socket_endpoint(const vl::IPSocket& socket) {
    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address_v6(socket.address(), error);
    if (error) {
        address = boost::asio::ip::make_address_v4(socket.address(), error);
    }
    if (error) {
        throw invalid_argument("uplink address \"" + socket.address() + "\" is no IP address");
    }
    // The port field has 32 bits: a larger value must not be cut to its low 16.
    if (socket.port() < 1 || socket.port() > 65535) {
        throw invalid_argument("uplink port " + std::to_string(socket.port()) + " is outside 1..65535");
    }
    return {address, static_cast<unsigned short>(socket.port())};
}

}  // namespace

std::unique_ptr<channel::channel_provider_t> make_channel_provider(
    const vl::Uplink& uplink, boost::asio::io_context& io, const channel::channel_descriptor_t& descriptor,
    const boost::optional<dns::config_t>& dns_config, dns::service_resolver_t& resolver, discovery_t& discovery,
    link_store_t& links, node_connector_t& connector) {
    switch (uplink.kind_case()) {
    case vl::Uplink::kSocket:
        return std::make_unique<channel::static_channel_provider_t>(io, connector.connector(), links.store(),
                                                                    descriptor, socket_endpoint(uplink.socket()));
    case vl::Uplink::kDns: {
        std::vector<std::string> domains;
        if (uplink.dns().has_domain()) {
            domains.push_back(uplink.dns().domain());
        } else if (dns_config) {
            domains = dns_config->search;
        }
        auto filter = discovery.endpoint_filter();
        return std::make_unique<channel::dns_channel_provider_t>(
            io, resolver, connector.connector(), links.store(), descriptor, uplink.dns().service_name(),
            std::move(domains),
            [filter = std::move(filter)](boost::asio::ip::tcp::endpoint endpoint) { return filter(endpoint); });
    }
    case vl::Uplink::kDiscover:
        return std::make_unique<channel::discovery_channel_provider_t>(io, discovery.client(), connector.connector(),
                                                                       links.store(), descriptor);
    case vl::Uplink::kNone:
    case vl::Uplink::KIND_NOT_SET:
        break;
    }
    return nullptr;
}

}  // namespace tn::service
