#pragma once

#include <cstdint>
#include <string_view>

namespace tn::util {

// The 64-bit byte hash from which node identifiers are derived: the MurmurHash2 variant of
// the GNU C++ library's string hash, with the seed 0xC70F6907. Written out here so that
// identifiers stay the same whatever standard library the daemon is built with.
std::uint64_t identity_hash(std::string_view bytes);

}  // namespace tn::util
