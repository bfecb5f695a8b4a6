#pragma once

#include "vl/ssh/transport/cipher.hpp"
#include "vl/ssh/transport/compressor.hpp"
#include "vl/ssh/transport/key_derivation.hpp"
#include "vl/ssh/transport/mac.hpp"

#include <functional>
#include <memory>

namespace vl::ssh::transport {

// What an algorithm registry keeps per name to build the objects of a negotiated algorithm.
using in_cipher_creator_t =
    std::function<std::unique_ptr<in_cipher_t>(const key_derivation_t& key, const key_derivation_t& iv)>;
using out_cipher_creator_t =
    std::function<std::unique_ptr<out_cipher_t>(const key_derivation_t& key, const key_derivation_t& iv)>;
using mac_creator_t = std::function<std::unique_ptr<mac_t>(const key_derivation_t& key)>;
using in_compressor_creator_t = std::function<std::unique_ptr<in_compressor_t>()>;
using out_compressor_creator_t = std::function<std::unique_ptr<out_compressor_t>()>;

}  // namespace vl::ssh::transport
