#pragma once

#include "tn/dns/config.hpp"

#include <string>

namespace tn::dns {

// Reads the resolv.conf file at `path`. Throws boost::system::system_error ("Cannot open " or
// "Cannot read " and the path) when the file cannot be read, and std::runtime_error (the
// path and ": No nameservers configured") when it names no valid name server.
config_t load_config(const std::string& path);

}  // namespace tn::dns
