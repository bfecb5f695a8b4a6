/*
 * Finishes into a full 20-byte local buffer first, because SHA1_Final writes 20 bytes even when
 * `output` is shorter.
 */
#include "tn/pki/sha1.hpp"

#include <algorithm>
#include <array>

namespace tn::pki {

void sha1_final(SHA_CTX& context, unsigned char* output, std::size_t output_size) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
    SHA1_Final(digest.data(), &context);
    std::copy_n(digest.begin(), std::min(output_size, digest.size()), output);
}

}  // namespace tn::pki
