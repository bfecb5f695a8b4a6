/*
 * Fills a factory with the ciphers, MACs and compression that client and server have in common.
 * Key-exchange methods are not added here, since their registration needs the client or the server
 * type of factory.
 */
#include "vl/ssh/transport/common_algorithms.hpp"

#include "vl/ssh/transport/cipher/registration.hpp"
#include "vl/ssh/transport/compressor/none.hpp"
#include "vl/ssh/transport/mac/registration.hpp"

namespace vl::ssh::transport {

void add_common_algorithms(algo_factory_impl_t& factory) {
    cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_128);
    cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_192);
    cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_256);
    cipher::add_3des_cbc(factory);
    mac::add_hmac_sha1(factory, mac::hmac_sha1_t::digest_size_t::full);
    mac::add_hmac_sha1(factory, mac::hmac_sha1_t::digest_size_t::truncated);
    compressor::add_none(factory);
}

}  // namespace vl::ssh::transport
