#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tn::dns {

// The resolver settings read from resolv.conf.
struct config_t {
    std::vector<boost::asio::ip::address> name_servers;  // in file order, duplicates kept
    std::vector<std::string> search;                     // the last domain or search entry
    boost::optional<std::uint32_t> attempts;
    boost::optional<std::uint32_t> timeout;  // seconds
    boost::optional<std::uint32_t> ndots;
};

}  // namespace tn::dns
