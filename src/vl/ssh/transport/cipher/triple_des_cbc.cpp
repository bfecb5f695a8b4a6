/*
 * Binds both directions to the same OpenSSL cipher, differing only in the direction: received data
 * is decrypted and sent data is encrypted.
 */
#include "vl/ssh/transport/cipher/triple_des_cbc.hpp"

#include <openssl/evp.h>

namespace vl::ssh::transport::cipher {

in::triple_des_cbc_t::triple_des_cbc_t(const std::string& key, const std::string& iv)
    : stream_(EVP_des_ede3_cbc(), evp_cipher_stream_t::direction_t::decrypt, key, iv) {}

out::triple_des_cbc_t::triple_des_cbc_t(const std::string& key, const std::string& iv)
    : stream_(EVP_des_ede3_cbc(), evp_cipher_stream_t::direction_t::encrypt, key, iv) {}

}  // namespace vl::ssh::transport::cipher
