#pragma once

#include "vl/ssh/transport/mac.hpp"

#include <openssl/hmac.h>

#include <memory>
#include <string>

namespace vl::ssh::transport::mac {

// "hmac-sha1" and "hmac-sha1-96" (RFC 2104, RFC 2404 truncation). The context is keyed once
// and reset to that key for each packet.
class hmac_sha1_t : public mac_t {
public:
    enum class digest_size_t : std::size_t { full = 20, truncated = 12 };

    hmac_sha1_t(digest_size_t digest_size, const std::string& key);

    std::size_t length() const override { return static_cast<std::size_t>(digest_size_); }
    void sign(std::uint32_t sequence_number, const void* data, std::size_t size, void* out) override;

private:
    struct context_release_t {
        void operator()(HMAC_CTX* ctx) const noexcept { HMAC_CTX_free(ctx); }
    };

    digest_size_t digest_size_;
    std::unique_ptr<HMAC_CTX, context_release_t> context_;
};

}  // namespace vl::ssh::transport::mac
