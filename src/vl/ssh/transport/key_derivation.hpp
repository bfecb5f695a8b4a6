#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vl::ssh::transport {

// The first `length` bytes of one key or initialisation vector derived by a key exchange
// (RFC 4253 section 7.2).
using key_derivation_t = std::function<std::string(std::size_t length)>;

}  // namespace vl::ssh::transport
