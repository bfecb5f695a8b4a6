#pragma once

#include "vl/ssh/transport/cipher.hpp"
#include "vl/ssh/transport/compressor.hpp"
#include "vl/ssh/transport/mac.hpp"

#include <memory>

namespace vl::ssh::transport {

// The algorithm objects of both directions that one key exchange hands to the packet protocol.
struct newkeys_t {
    std::unique_ptr<in_cipher_t> in_cipher;
    std::unique_ptr<out_cipher_t> out_cipher;
    std::unique_ptr<mac_t> in_mac;
    std::unique_ptr<mac_t> out_mac;
    std::unique_ptr<in_compressor_t> in_compressor;
    std::unique_ptr<out_compressor_t> out_compressor;
};

}  // namespace vl::ssh::transport
