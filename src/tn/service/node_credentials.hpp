#pragma once

#include "tn/link/client_handshake.hpp"
#include "tn/link/server_handshake.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/pki.hpp"

#include <memory>

namespace tn::service {

// The credential records of the node-link handshakes, made anew from the PKI service's current
// values and this node's id.
std::shared_ptr<const link::client_handshake_t::credentials_t> make_client_credentials(const pki_t& pki,
                                                                                       const link_store_t& links);
std::shared_ptr<const link::server_handshake_t::credentials_t> make_server_credentials(const pki_t& pki,
                                                                                       const link_store_t& links);

}  // namespace tn::service
