// The interface lists of discovery, over hand-made getifaddrs lists and over this host.
#include "discovery/udp_peer.hpp"
#include "tn/discovery/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;

// A getifaddrs-like list built entry by entry; the socket addresses live as long as it does.
class interface_list_t {
public:
    interface_list_t& ipv4(const char* name, const char* address, const char* netmask, unsigned flags) {
        auto& entry = add(name, flags);
        entry.ifa_addr = ipv4_address(address);
        entry.ifa_netmask = netmask ? ipv4_address(netmask) : nullptr;
        return *this;
    }
    interface_list_t& ipv6(const char* name, const char* address, std::uint32_t scope, unsigned flags) {
        auto& entry = add(name, flags);
        auto& in6 = ipv6_addresses_.emplace_back();
        in6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        in6.sin6_scope_id = scope;
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&in6);
        return *this;
    }
    // An entry of another family (AF_PACKET on Linux), or without any address.
    interface_list_t& other(const char* name, bool with_address, unsigned flags) {
        auto& entry = add(name, flags);
        if (with_address) {
            auto& packet = other_addresses_.emplace_back();
            packet.sa_family = AF_PACKET;
            entry.ifa_addr = &packet;
        }
        return *this;
    }
    const ifaddrs* head() {
        for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
            entries_[i].ifa_next = &entries_[i + 1];
        }
        return entries_.empty() ? nullptr : &entries_.front();
    }

private:
    ifaddrs& add(const char* name, unsigned flags) {
        auto& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(names_.emplace_back(name).c_str());
        entry.ifa_flags = flags;
        return entry;
    }
    sockaddr* ipv4_address(const char* text) {
        auto& in = ipv4_addresses_.emplace_back();
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &in.sin_addr);
        return reinterpret_cast<sockaddr*>(&in);
    }

    std::deque<ifaddrs> entries_;
    std::deque<std::string> names_;
    std::deque<sockaddr_in> ipv4_addresses_;
    std::deque<sockaddr_in6> ipv6_addresses_;
    std::deque<sockaddr> other_addresses_;
};

const unsigned up = IFF_UP;
const unsigned down = 0;
const unsigned loopback = IFF_UP | IFF_LOOPBACK;

TEST(network_interfaces, broadcast_destinations_of_up_non_loopback_ipv4_networks) {
    interface_list_t list;
    list.ipv4("eth0", "10.1.2.3", "255.255.0.0", up)
        .ipv4("eth1", "192.0.2.9", "255.255.255.0", down)
        .ipv4("lo", "127.0.0.1", "255.0.0.0", loopback)
        .ipv4("eth2", "198.51.100.7", nullptr, up)
        .ipv6("eth0", "2001:db8::1", 0, up)
        .other("eth0", true, up)
        .other("tun0", false, up)
        .ipv4("eth3", "203.0.113.77", "255.255.255.192", up)
        .ipv4("eth4", "10.1.9.9", "255.255.0.0", up)
        .ipv4("ptp0", "192.0.2.1", "255.255.255.255", up);
    const std::vector<address_v4> expected = {boost::asio::ip::make_address_v4("10.1.255.255"),
                                              boost::asio::ip::make_address_v4("203.0.113.127"),
                                              boost::asio::ip::make_address_v4("10.1.255.255"),  // duplicates stay
                                              boost::asio::ip::make_address_v4("192.0.2.1")};
    EXPECT_EQ(tn::discovery::broadcast_addresses_of(list.head()), expected);
    EXPECT_TRUE(tn::discovery::broadcast_addresses_of(nullptr).empty());
}

TEST(network_interfaces, ipv6_interfaces_each_once_and_unknown_names_skipped) {
    log_capture_t log;
    const unsigned lo_index = ::if_nametoindex("lo");
    ASSERT_NE(lo_index, 0u);
    // The flags of the made-up entries decide; only the names must exist for an index.
    interface_list_t list;
    list.ipv6("nosuch-if0", "2001:db8::1", 0, up)
        .ipv6("lo", "2001:db8::2", 0, up)
        .ipv6("lo", "fe80::2", lo_index, up)
        .ipv6("lo", "2001:db8::3", 0, down)
        .ipv6("lo", "::1", 0, loopback)
        .ipv4("lo", "192.0.2.1", "255.255.255.0", up);
    EXPECT_EQ(tn::discovery::ipv6_interfaces_of(list.head()), std::vector<unsigned>{lo_index});
    EXPECT_EQ(log.texts(tn::util::log_level_t::error),
              std::vector<std::string>{"Discovery: if_nametoindex: No such device: nosuch-if0"});
}

TEST(network_interfaces, own_addresses_of_up_interfaces_with_loopback_and_scope) {
    interface_list_t list;
    list.ipv4("lo", "127.0.0.1", "255.0.0.0", loopback)
        .ipv6("lo", "::1", 0, loopback)
        .ipv4("eth0", "192.0.2.5", "255.255.255.0", up)
        .ipv6("eth0", "fe80::5", 7, up)
        .ipv4("eth1", "198.51.100.1", "255.255.255.0", down)
        .other("eth0", true, up)
        .other("tun0", false, up)
        .ipv4("eth2", "192.0.2.5", nullptr, up);
    const std::vector<address> expected = {make_address("127.0.0.1"), make_address("::1"), make_address("192.0.2.5"),
                                           make_address("fe80::5%7"), make_address("192.0.2.5")};
    EXPECT_EQ(tn::discovery::own_addresses_of(list.head()), expected);
}

TEST(network_interfaces, this_host_lists_loopback_as_own_but_never_probes_it) {
    const auto own = tn::discovery::get_own_addresses();
    EXPECT_NE(std::find(own.begin(), own.end(), make_address("127.0.0.1")), own.end());
    const auto broadcasts = tn::discovery::get_broadcast_addresses();
    EXPECT_EQ(std::find(broadcasts.begin(), broadcasts.end(), boost::asio::ip::make_address_v4("127.255.255.255")),
              broadcasts.end());
    const auto interfaces = tn::discovery::get_ipv6_interfaces();
    EXPECT_EQ(std::find(interfaces.begin(), interfaces.end(), ::if_nametoindex("lo")), interfaces.end());
}

}  // namespace
