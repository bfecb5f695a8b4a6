#include "tn/service/node_credentials.hpp"

namespace tn::service {

std::shared_ptr<const link::client_handshake_t::credentials_t> make_client_credentials(const pki_t& pki,
                                                                                       const link_store_t& links) {
    auto record = std::make_shared<link::client_handshake_t::credentials_t>();
    record->own_id = links.own_id();
    record->ca = pki.ca();
    record->ca_unusable = pki.ca_unusable();
    return record;
}

std::shared_ptr<const link::server_handshake_t::credentials_t> make_server_credentials(const pki_t& pki,
                                                                                       const link_store_t& links) {
    auto record = std::make_shared<link::server_handshake_t::credentials_t>();
    record->own_id = links.own_id();
    record->rsa_key = pki.rsa_key();
    record->gost_key = pki.gost_key();
    record->certificate = pki.certificate();
    return record;
}

}  // namespace tn::service
