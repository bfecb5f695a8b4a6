#pragma once

#include "vl/ssh/util/scoped_context.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace vl::ssh::transport::cipher {

// One direction of an OpenSSL cipher, keyed once; `process` continues the stream (CTR
// counter or CBC chaining value) of the earlier calls.
class evp_cipher_stream_t {
public:
    enum class direction_t { decrypt, encrypt };

    evp_cipher_stream_t(const EVP_CIPHER* cipher, direction_t direction, const std::string& key, const std::string& iv);

    // Transforms in place the longest prefix that is a multiple of OpenSSL's block size, in one
    // OpenSSL call; bytes after the last whole unit stay as they are.
    void process(void* data, std::size_t length);

private:
    util::scoped_cipher_ctx_t context_;
    std::size_t unit_;
};

}  // namespace vl::ssh::transport::cipher
