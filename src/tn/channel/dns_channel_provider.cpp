#include "tn/channel/dns_channel_provider.hpp"

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace tn::channel {

dns_channel_provider_t::dns_channel_provider_t(boost::asio::io_context& io, dns::service_resolver_t&,
                                               link::node_connector_t&, link::link_store_t&,
                                               const channel_descriptor_t&, std::string service_name,
                                               std::vector<std::string> domains,
                                               std::function<bool(boost::asio::ip::tcp::endpoint)>)
    : io_(io), service_name_(std::move(service_name)), domains_(domains.begin(), domains.end()) {}

void dns_channel_provider_t::get_channel(callback_t callback) {
    const std::string text =
        "Cannot find service " + service_name_ + " in domains { " + boost::algorithm::join(domains_, ", ") + " }";
    boost::asio::post(io_, wrap([callback = std::move(callback), text] {
        callback(std::make_exception_ptr(error_t(text)), nullptr);
    }));
}

}  // namespace tn::channel
