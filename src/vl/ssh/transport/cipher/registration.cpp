/*
 * Adds the AES-CTR and 3DES-CBC ciphers to an algorithm factory. Each entry pairs a name with the
 * key and IV lengths read from OpenSSL and with two creators, the receive-side one first, which
 * build a cipher object from derived key material.
 */
#include "vl/ssh/transport/cipher/registration.hpp"

#include "vl/ssh/transport/cipher/triple_des_cbc.hpp"

namespace vl::ssh::transport::cipher {

namespace {

const char* aes_ctr_name(aes_type_t type) {
    switch (type) {
    case aes_type_t::aes_128:
        return "aes128-ctr";
    case aes_type_t::aes_192:
        return "aes192-ctr";
    case aes_type_t::aes_256:
        return "aes256-ctr";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

}  // namespace

// For aes_256 the lengths are 32 and 16 bytes. The creators copy type because they run after this
// call has returned.
void add_aes_ctr(algo_factory_impl_t& factory, aes_type_t type) {
    const EVP_CIPHER* evp = aes_ctr_cipher(type);
    factory.add_encryption_algo(
        aes_ctr_name(type), EVP_CIPHER_key_length(evp), EVP_CIPHER_iv_length(evp),
        [type](std::string key, std::string iv) { return std::make_unique<in::aes_ctr_t>(type, key, iv); },
        [type](std::string key, std::string iv) { return std::make_unique<out::aes_ctr_t>(type, key, iv); });
}

void add_3des_cbc(algo_factory_impl_t& factory) {
    static const EVP_CIPHER* evp = EVP_des_ede3_cbc();
    factory.add_encryption_algo(
        "3des-cbc", EVP_CIPHER_key_length(evp), EVP_CIPHER_iv_length(evp),
        [](std::string key, std::string iv) { return std::make_unique<in::triple_des_cbc_t>(key, iv); },
        [](std::string key, std::string iv) { return std::make_unique<out::triple_des_cbc_t>(key, iv); });
}

}  // namespace vl::ssh::transport::cipher
