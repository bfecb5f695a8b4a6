#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace tn::discovery {

// Recognises the endpoint of this node's own listener for node links among endpoints found
// by discovery or DNS, so that a node never takes itself as its uplink.
class own_endpoint_filter_t {
public:
    using address_provider_t = std::function<std::vector<boost::asio::ip::address>()>;

    // The provider gives this host's addresses (get_own_addresses in the daemon); it is asked
    // only for a wildcard listener, at most once per wall-clock second.
    own_endpoint_filter_t(const boost::asio::ip::tcp::endpoint& listener, address_provider_t provider);

    // True keeps the endpoint, false marks it as this node's own. Exceptions of the provider
    // pass to the caller.
    bool operator()(const boost::asio::ip::tcp::endpoint& endpoint);

private:
    std::uint16_t port_;
    boost::asio::ip::address address_;
    address_provider_t provider_;
    std::vector<boost::asio::ip::address> cache_;
    std::time_t stamp_ = 0;
};

}  // namespace tn::discovery
