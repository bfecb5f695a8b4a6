#pragma once

#include <boost/asio/ip/address.hpp>

namespace tn::discovery {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address a.b.c.d; any other
// address unchanged.
boost::asio::ip::address normalize_address(const boost::asio::ip::address& address);

// The any-address of a listener: 0.0.0.0, or :: without a scope id.
bool is_wildcard_address(const boost::asio::ip::address& address);

}  // namespace tn::discovery
