#pragma once

#include "vl/ssh/transport/algo_factory_impl.hpp"

namespace vl::ssh::transport {

// The ciphers aes128-ctr, aes192-ctr, aes256-ctr and 3des-cbc, the MACs hmac-sha1 and
// hmac-sha1-96 and the compression "none", in this order.
void add_common_algorithms(algo_factory_impl_t& factory);

}  // namespace vl::ssh::transport
