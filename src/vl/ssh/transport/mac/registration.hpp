#pragma once

#include "vl/ssh/transport/algo_factory_impl.hpp"
#include "vl/ssh/transport/mac/hmac_sha1.hpp"

namespace vl::ssh::transport::mac {

// Registers "hmac-sha1" for the full digest size, "hmac-sha1-96" for the truncated one.
void add_hmac_sha1(algo_factory_impl_t& factory, hmac_sha1_t::digest_size_t digest_size);

}  // namespace vl::ssh::transport::mac
