#pragma once

#include <cstdint>

namespace vl::dns::client {

// Every limit and wait of the query engine. The query manager keeps one and hands a copy to
// each UDP socket and TCP connection it makes; a later change reaches only those made
// afterwards. Waits are whole seconds.
struct options_t {
    // clang-format off
    std::uint64_t resend_limit = 3;         // UDP: sendings of a timed-out question after the first
    std::uint64_t udp_reply_wait = 10;      // UDP: wait for a reply after each sending
    std::uint64_t tcp_reply_wait = 30;      // TCP: wait for the length, and again for the body, of a reply
    std::uint64_t tcp_connect_wait = 30;    // TCP: wait for a connection to be established
    std::uint64_t tcp_idle_lifetime = 60;   // TCP: an open connection without questions closes after this
    std::uint64_t tcp_connections_per_family = 10;  // pool limit (the pool may hold one more)
    bool ipv4_enabled = true;               // servers of this family may be asked
    bool ipv6_enabled = false;
    bool tcp_fallback = true;               // a truncated UDP reply is asked again over TCP
    // clang-format on
};

}  // namespace vl::dns::client
