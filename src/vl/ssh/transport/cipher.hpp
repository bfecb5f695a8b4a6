#pragma once

#include <cstddef>

namespace vl::ssh::transport {

// Receive-direction cipher: decrypts packets in place, continuing one stream per direction.
class in_cipher_t {
public:
    virtual ~in_cipher_t() = default;
    // What the packet protocol aligns packets to.
    virtual std::size_t block_size() const = 0;
    virtual void process(void* data, std::size_t length) = 0;
};

// Send-direction cipher: encrypts packets in place.
class out_cipher_t {
public:
    virtual ~out_cipher_t() = default;
    virtual std::size_t block_size() const = 0;
    virtual void process(void* data, std::size_t length) = 0;
};

}  // namespace vl::ssh::transport
