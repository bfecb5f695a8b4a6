#include "vl/ssh/transport/mac.hpp"

#include <openssl/crypto.h>

namespace vl::ssh::transport {

bool macs_equal(std::string_view computed, std::string_view received) {
    return computed.size() == received.size() && CRYPTO_memcmp(computed.data(), received.data(), computed.size()) == 0;
}

}  // namespace vl::ssh::transport
