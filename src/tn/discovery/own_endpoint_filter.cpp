#include "tn/discovery/own_endpoint_filter.hpp"

#include "tn/discovery/address.hpp"
#include "tn/discovery/list_text.hpp"
#include "tn/util/log.hpp"

#include <algorithm>
#include <utility>

namespace tn::discovery {

own_endpoint_filter_t::own_endpoint_filter_t(const boost::asio::ip::tcp::endpoint& listener,
                                             address_provider_t provider)
    : port_(listener.port()), address_(normalize_address(listener.address())), provider_(std::move(provider)) {}

bool own_endpoint_filter_t::operator()(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.port() != port_) {
        return true;
    }
    const auto address = normalize_address(endpoint.address());
    if (!is_wildcard_address(address_)) {
        return address != address_;
    }
    // Refreshed whenever the clock's second changes, in either direction.
    const std::time_t now = std::time(nullptr);
    if (now != stamp_) {
        cache_ = provider_();
        stamp_ = now;
        if (util::log_enabled(util::log_level_t::debug)) {
            util::log_debug("Own addresses: ", list_text(cache_));
        }
    }
    return std::find(cache_.begin(), cache_.end(), address) == cache_.end();
}

}  // namespace tn::discovery
