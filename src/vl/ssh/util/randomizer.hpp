#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vl::ssh::util {

// A source of random bytes for the KEXINIT cookie and packet padding. The bytes come from
// OpenSSL's cryptographic generator; a failure throws openssl_error.
using randomizer_t = std::function<std::string(std::size_t)>;

randomizer_t make_randomizer();

// The same generator writing `n` bytes to `out`.
void fill_random(void* out, std::size_t n);

}  // namespace vl::ssh::util
