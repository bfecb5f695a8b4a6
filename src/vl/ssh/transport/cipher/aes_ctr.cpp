#include "vl/ssh/transport/cipher/aes_ctr.hpp"

#include <stdexcept>

namespace vl::ssh::transport::cipher {

const EVP_CIPHER* aes_ctr_cipher(aes_type_t type) {
    switch (type) {
    case aes_type_t::aes_128:
        return EVP_aes_128_ctr();
    case aes_type_t::aes_192:
        return EVP_aes_192_ctr();
    case aes_type_t::aes_256:
        return EVP_aes_256_ctr();
    }
    throw std::invalid_argument("Unknown AES type");
}

in::aes_ctr_t::aes_ctr_t(aes_type_t type, const std::string& key, const std::string& iv)
    : stream_(aes_ctr_cipher(type), evp_cipher_stream_t::direction_t::decrypt, key, iv) {}

out::aes_ctr_t::aes_ctr_t(aes_type_t type, const std::string& key, const std::string& iv)
    : stream_(aes_ctr_cipher(type), evp_cipher_stream_t::direction_t::encrypt, key, iv) {}

}  // namespace vl::ssh::transport::cipher
