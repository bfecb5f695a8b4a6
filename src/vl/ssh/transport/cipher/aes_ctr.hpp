#pragma once

#include "vl/ssh/transport/cipher.hpp"
#include "vl/ssh/transport/cipher/evp_cipher_stream.hpp"

#include <boost/noncopyable.hpp>

#include <openssl/evp.h>

#include <string>

namespace vl::ssh::transport::cipher {

enum class aes_type_t : int { aes_128 = 0, aes_192 = 1, aes_256 = 2 };

// "aes128-ctr", "aes192-ctr" and "aes256-ctr" (RFC 4344).
const EVP_CIPHER* aes_ctr_cipher(aes_type_t type);

// AES in CTR mode works on a unit of one byte, but packets are aligned to the AES block.
inline constexpr std::size_t aes_block_size = 16;

namespace in {

class aes_ctr_t : public in_cipher_t, private boost::noncopyable {
public:
    aes_ctr_t(aes_type_t type, const std::string& key, const std::string& iv);
    std::size_t block_size() const override { return aes_block_size; }
    void process(void* data, std::size_t length) override { stream_.process(data, length); }

private:
    evp_cipher_stream_t stream_;
};

}  // namespace in

namespace out {

class aes_ctr_t : public out_cipher_t, private boost::noncopyable {
public:
    aes_ctr_t(aes_type_t type, const std::string& key, const std::string& iv);
    std::size_t block_size() const override { return aes_block_size; }
    void process(void* data, std::size_t length) override { stream_.process(data, length); }

private:
    evp_cipher_stream_t stream_;
};

}  // namespace out

}  // namespace vl::ssh::transport::cipher
