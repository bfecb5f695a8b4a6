#pragma once

#include <openssl/sha.h>

#include <cstddef>

namespace tn::pki {

// Finishes the SHA-1 digest of `context` and copies its first min(output_size, 20) bytes
// to `output`.
void sha1_final(SHA_CTX& context, unsigned char* output, std::size_t output_size);

}  // namespace tn::pki
