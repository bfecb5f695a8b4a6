#pragma once

#include "vl/ssh/hostkey_signature_verifier.hpp"
#include "vl/ssh/transport/algo_factory_side.hpp"

#include <memory>

namespace vl::ssh::transport {

// A client's factory: its host-key entries create verifiers of the server's key.
class algo_factory_client_t : public algo_factory_side_t<hostkey_signature_verifier_t> {};

// The common algorithms and both Diffie-Hellman groups, group 1 first; no host key yet.
std::unique_ptr<algo_factory_client_t> make_algo_factory_client();

}  // namespace vl::ssh::transport
