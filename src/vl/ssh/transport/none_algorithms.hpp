#pragma once

#include "vl/ssh/transport/cipher.hpp"
#include "vl/ssh/transport/compressor.hpp"
#include "vl/ssh/transport/mac.hpp"

// The algorithms in force before the first key exchange: no encryption, no MAC, no compression.
namespace vl::ssh::transport {

namespace cipher::in {
class none_t : public in_cipher_t {
public:
    std::size_t block_size() const override { return 1; }
    void process(void*, std::size_t) override {}
};
}  // namespace cipher::in

namespace cipher::out {
class none_t : public out_cipher_t {
public:
    std::size_t block_size() const override { return 1; }
    void process(void*, std::size_t) override {}
};
}  // namespace cipher::out

namespace mac {
class none_t : public mac_t {
public:
    std::size_t length() const override { return 0; }
    void sign(std::uint32_t, const void*, std::size_t, void*) override {}
};
}  // namespace mac

namespace compressor::in {
class none_t : public in_compressor_t {
public:
    std::string process(std::string payload) override { return payload; }
};
}  // namespace compressor::in

namespace compressor::out {
class none_t : public out_compressor_t {
public:
    std::string process(std::string payload) override { return payload; }
};
}  // namespace compressor::out

}  // namespace vl::ssh::transport
