#pragma once

#include "vl/ssh/util/scoped_context.hpp"

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl::ssh::util {

enum class digest_type_t : int { sha1 = 0 };

// A running hash over SSH-encoded values. Every OpenSSL failure throws openssl_error.
class digest_t {
public:
    explicit digest_t(digest_type_t type);

    std::uint64_t size() const noexcept { return size_; }

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // An SSH string: 4-byte big-endian length, then the bytes.
    void update_string(std::string_view bytes);
    void update_mpint(const BIGNUM* value);

    // Exactly `size` bytes.
    std::string final();
    std::string digest(std::string_view bytes);

private:
    digest_type_t type_;
    scoped_md_ctx_t context_;
    std::uint64_t size_;
};

}  // namespace vl::ssh::util
