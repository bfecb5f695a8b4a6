#include "vl/dns/client/ns_set.hpp"

#include <tuple>

namespace vl::dns::client {

bool endpoint_less_t::operator()(const boost::asio::ip::address& a, std::uint16_t a_port,
                                 const boost::asio::ip::address& b, std::uint16_t b_port) const {
    if (a.is_v4() != b.is_v4()) {
        return a.is_v4();
    }
    if (a.is_v4()) {
        return std::make_tuple(a.to_v4().to_uint(), a_port) < std::make_tuple(b.to_v4().to_uint(), b_port);
    }
    const auto a6 = a.to_v6();
    const auto b6 = b.to_v6();
    return std::make_tuple(a6.to_bytes(), a6.scope_id(), a_port) <
           std::make_tuple(b6.to_bytes(), b6.scope_id(), b_port);
}

std::shared_ptr<ns_set_t> ns_set_t::make() { return std::make_shared<ns_set_t>(); }

void ns_set_t::add(const boost::asio::ip::address& address, std::uint16_t port) { servers_.emplace(address, port); }

}  // namespace vl::dns::client
