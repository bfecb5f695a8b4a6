#pragma once

#include <array>
#include <cstdint>

namespace vl::ssh::util {

// The GOST 28147-89 substitution block of every GOST R 34.11-94 hash of the process, expanded
// as the engine's cipher context keeps it: the tables for rows 8 and 7, 6 and 5, 4 and 3, and
// 2 and 1. It is the CryptoPro parameter set of RFC 4357 section 11.2, the one the engine
// itself uses for GOST R 34.11-94, so keys and certificates made with the stock openssl
// command line verify.
using gost_expanded_tables_t = std::array<std::array<std::uint32_t, 256>, 4>;

extern const gost_expanded_tables_t gost_substitution_block;

}  // namespace vl::ssh::util
