#pragma once

#include "vl/ssh/transport/algo_factory_impl.hpp"
#include "vl/ssh/transport/cipher/aes_ctr.hpp"

namespace vl::ssh::transport::cipher {

// Registers "aes128-ctr", "aes192-ctr" or "aes256-ctr" with OpenSSL's key and IV lengths.
void add_aes_ctr(algo_factory_impl_t& factory, aes_type_t type);
// Registers "3des-cbc".
void add_3des_cbc(algo_factory_impl_t& factory);

}  // namespace vl::ssh::transport::cipher
