#include "vl/ssh/transport/cipher/evp_cipher_stream.hpp"

#include "vl/ssh/exception.hpp"

#include <algorithm>
#include <stdexcept>

namespace vl::ssh::transport::cipher {

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

evp_cipher_stream_t::evp_cipher_stream_t(const EVP_CIPHER* cipher, direction_t direction, const std::string& key,
                                         const std::string& iv)
    : unit_(static_cast<std::size_t>(EVP_CIPHER_block_size(cipher))) {
    if (key.size() != static_cast<std::size_t>(EVP_CIPHER_key_length(cipher)) ||
        iv.size() != static_cast<std::size_t>(EVP_CIPHER_iv_length(cipher))) {
        throw std::invalid_argument("Wrong key or IV length for the cipher");
    }
    if (direction == direction_t::encrypt) {
        if (EVP_EncryptInit(context_.get(), cipher, bytes(key), bytes(iv)) != 1) {
            throw openssl_error("EVP_EncryptInit");
        }
    } else if (EVP_DecryptInit(context_.get(), cipher, bytes(key), bytes(iv)) != 1) {
        throw openssl_error("EVP_DecryptInit");
    }
}

void evp_cipher_stream_t::process(void* data, std::size_t length) {
    // Whole units only, and no more per call than EVP_Cipher's length argument holds.
    constexpr std::size_t max_call = std::size_t{1} << 30;
    auto* p = static_cast<unsigned char*>(data);
    std::size_t left = length - length % unit_;
    while (left > 0) {
        const std::size_t n = std::min(left, max_call);
        // OpenSSL 3 returns the number of bytes for provider ciphers, 1 for others.
        if (EVP_Cipher(context_.get(), p, p, static_cast<unsigned int>(n)) <= 0) {
            throw openssl_error("EVP_Cipher");
        }
        p += n;
        left -= n;
    }
}

}  // namespace vl::ssh::transport::cipher
