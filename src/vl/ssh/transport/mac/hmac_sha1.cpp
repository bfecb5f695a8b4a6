#include "vl/ssh/transport/mac/hmac_sha1.hpp"

#include "vl/ssh/exception.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace vl::ssh::transport::mac {

namespace {

constexpr std::size_t sha1_size = 20;

}  // namespace

hmac_sha1_t::hmac_sha1_t(digest_size_t digest_size, const std::string& key)
    : digest_size_(digest_size), context_(HMAC_CTX_new()) {
    if (!context_) {
        throw openssl_error("HMAC_CTX_new");
    }
    if (key.size() > static_cast<std::size_t>(INT_MAX) ||
        HMAC_Init_ex(context_.get(), key.data(), static_cast<int>(key.size()), EVP_sha1(), nullptr) != 1) {
        throw openssl_error("HMAC_Init_ex");
    }
}

void hmac_sha1_t::sign(std::uint32_t sequence_number, const void* data, std::size_t size, void* out) {
    // No key, no digest: back to the state right after the key was set.
    if (HMAC_Init_ex(context_.get(), nullptr, 0, nullptr, nullptr) != 1) {
        throw openssl_error("HMAC_Init_ex");
    }
    const unsigned char sequence[4] = {
        static_cast<unsigned char>(sequence_number >> 24), static_cast<unsigned char>(sequence_number >> 16),
        static_cast<unsigned char>(sequence_number >> 8), static_cast<unsigned char>(sequence_number)};
    if (HMAC_Update(context_.get(), sequence, sizeof sequence) != 1 ||
        HMAC_Update(context_.get(), static_cast<const unsigned char*>(data), size) != 1) {
        throw openssl_error("HMAC_Update");
    }
    // The truncated form keeps the digest's first bytes.
    unsigned char digest[sha1_size];
    unsigned int written = 0;
    if (HMAC_Final(context_.get(), digest, &written) != 1 || written != sha1_size) {
        throw openssl_error("HMAC_Final");
    }
    std::memcpy(out, digest, length());
}

}  // namespace vl::ssh::transport::mac
