#include "tn/discovery/address.hpp"

namespace tn::discovery {

boost::asio::ip::address normalize_address(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool is_wildcard_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.is_unspecified();
    }
    return address.is_unspecified() && address.to_v6().scope_id() == 0;
}

}  // namespace tn::discovery
