#pragma once

#include "vl/ssh/transport/algo_factory_impl.hpp"

namespace vl::ssh::transport::compressor {

// Registers "none", the only compression of the system.
void add_none(algo_factory_impl_t& factory);

}  // namespace vl::ssh::transport::compressor
