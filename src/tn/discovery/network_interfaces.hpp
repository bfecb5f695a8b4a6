#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <vector>

struct ifaddrs;

namespace tn::discovery {

// The host's network interfaces as discovery sees them, read with getifaddrs; a failure of
// getifaddrs throws boost::system::system_error "getifaddrs".

// The IPv4 broadcast destination of every up, non-loopback IPv4 network.
std::vector<boost::asio::ip::address_v4> get_broadcast_addresses();

// The index of every up, non-loopback interface that has an IPv6 address, each once.
std::vector<unsigned int> get_ipv6_interfaces();

// Every address of every up interface, loopback included; IPv6 addresses with their scope id.
std::vector<boost::asio::ip::address> get_own_addresses();

// The same, over an interface list already read (getifaddrs order).
std::vector<boost::asio::ip::address_v4> broadcast_addresses_of(const ifaddrs* list);
std::vector<unsigned int> ipv6_interfaces_of(const ifaddrs* list);
std::vector<boost::asio::ip::address> own_addresses_of(const ifaddrs* list);

}  // namespace tn::discovery
