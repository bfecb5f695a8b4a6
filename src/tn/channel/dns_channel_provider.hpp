#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tn::channel {

// The provider of an uplink named by a DNS SRV service (protocol tcp) in a list of domains.
// Each request looks the service up in every domain at once (sorted, without duplicates),
// keeps the endpoints the filter lets through (those of the domain that answered first come
// first), and then tries them one at a time: connect through the node connector, request a
// channel of the descriptor's type, check the uplink's properties. Nothing is kept from one
// request to the next; a filter that throws excludes that endpoint. The references given to
// the constructor must outlive the provider; destroying it drops every request under way
// without calling its callback.
class dns_channel_provider_t : public channel_provider_t, private util::callback_wrapper_t {
public:
    using endpoint_filter_t = std::function<bool(boost::asio::ip::tcp::endpoint)>;

    dns_channel_provider_t(boost::asio::io_context& io, dns::service_resolver_t& resolver,
                           link::node_connector_t& connector, link::link_store_t& store,
                           const channel_descriptor_t& descriptor, std::string service_name,
                           std::vector<std::string> domains, endpoint_filter_t endpoint_filter);

    // Answers once: from inside the call when there is no domain, else from a later completion
    // on the event loop (the resolver posts even the failures it knows at once).
    void get_channel(callback_t callback) override;

private:
    struct request_t {
        std::set<std::string> domains;
        std::uint32_t outstanding = 0;
        std::deque<boost::asio::ip::tcp::endpoint> candidates;
        callback_t callback;
    };
    using request_ptr_t = std::shared_ptr<request_t>;

    void on_resolved(const request_ptr_t& request, const std::string& domain, std::exception_ptr error,
                     const std::vector<dns::service_resolver_t::result_t>& results);
    bool admitted(const boost::asio::ip::tcp::endpoint& endpoint);
    void process_endpoints(const request_ptr_t& request);
    void on_connected(const request_ptr_t& request, const boost::asio::ip::tcp::endpoint& endpoint,
                      std::exception_ptr error, link::link_store_t::iterator link);
    void on_channel_opened(const request_ptr_t& request, const boost::asio::ip::tcp::endpoint& endpoint,
                           std::exception_ptr error, std::unique_ptr<link::channel_message_stream_t> stream);
    std::exception_ptr not_found(const request_t& request) const;

    boost::asio::io_context& io_;
    dns::service_resolver_t& resolver_;
    link::node_connector_t& connector_;
    link::link_store_t& store_;
    const channel_descriptor_t& descriptor_;
    std::string service_name_;
    std::vector<std::string> domains_;
    endpoint_filter_t endpoint_filter_;
};

}  // namespace tn::channel
