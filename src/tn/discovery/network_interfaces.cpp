#include "tn/discovery/network_interfaces.hpp"

#include "tn/util/log.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tn::discovery {

namespace {

using interface_list_t = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

interface_list_t read_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "getifaddrs");
    }
    return interface_list_t(list, &::freeifaddrs);
}

bool is_up(const ifaddrs& entry) { return (entry.ifa_flags & IFF_UP) != 0; }
bool is_loopback(const ifaddrs& entry) { return (entry.ifa_flags & IFF_LOOPBACK) != 0; }
bool has_family(const ifaddrs& entry, int family) {
    return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == family;
}

boost::asio::ip::address_v4 ipv4_of(const sockaddr* address) {
    const auto& in = *reinterpret_cast<const sockaddr_in*>(address);
    return boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
}

boost::asio::ip::address_v6 ipv6_of(const sockaddr* address) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, in6.sin6_scope_id);
}

}  // namespace

std::vector<boost::asio::ip::address_v4> broadcast_addresses_of(const ifaddrs* list) {
    std::vector<boost::asio::ip::address_v4> result;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!has_family(*entry, AF_INET) || entry->ifa_netmask == nullptr || !is_up(*entry) || is_loopback(*entry)) {
            continue;
        }
        const auto address = ipv4_of(entry->ifa_addr).to_uint();
        const auto netmask = ipv4_of(entry->ifa_netmask).to_uint();
        result.emplace_back(address | ~netmask);
    }
    return result;
}

std::vector<unsigned int> ipv6_interfaces_of(const ifaddrs* list) {
    std::vector<unsigned int> result;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!has_family(*entry, AF_INET6) || !is_up(*entry) || is_loopback(*entry)) {
            continue;
        }
        const unsigned int index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) {
            const int error = errno;
            util::log_error("Discovery: if_nametoindex: ", std::strerror(error), ": ", entry->ifa_name);
            continue;
        }
        if (std::find(result.begin(), result.end(), index) == result.end()) {
            result.push_back(index);
        }
    }
    return result;
}

std::vector<boost::asio::ip::address> own_addresses_of(const ifaddrs* list) {
    std::vector<boost::asio::ip::address> result;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!is_up(*entry)) {
            continue;
        }
        if (has_family(*entry, AF_INET)) {
            result.emplace_back(ipv4_of(entry->ifa_addr));
        } else if (has_family(*entry, AF_INET6)) {
            result.emplace_back(ipv6_of(entry->ifa_addr));
        }
    }
    return result;
}

std::vector<boost::asio::ip::address_v4> get_broadcast_addresses() {
    return broadcast_addresses_of(read_interfaces().get());
}

std::vector<unsigned int> get_ipv6_interfaces() { return ipv6_interfaces_of(read_interfaces().get()); }

std::vector<boost::asio::ip::address> get_own_addresses() { return own_addresses_of(read_interfaces().get()); }

}  // namespace tn::discovery
