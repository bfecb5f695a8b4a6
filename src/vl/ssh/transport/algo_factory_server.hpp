#pragma once

#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/transport/algo_factory_side.hpp"

namespace vl::ssh::transport {

// A server's factory: its host-key entries create the keys that sign the exchange hash.
class algo_factory_server_t : public algo_factory_side_t<signature_capable_hostkey_t> {};

}  // namespace vl::ssh::transport
