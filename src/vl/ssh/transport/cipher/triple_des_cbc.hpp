/*
 * Adapts an EVP cipher stream to the transport's receive and send cipher interfaces. Both classes
 * report the 8-byte block size and pass process() straight to their own stream_, so the two
 * directions share no state.
 */
#pragma once

#include "vl/ssh/transport/cipher.hpp"
#include "vl/ssh/transport/cipher/evp_cipher_stream.hpp"

#include <boost/noncopyable.hpp>

#include <string>

namespace vl::ssh::transport::cipher {

// "3des-cbc" (RFC 4253): DES-EDE3 in CBC mode, 8-byte blocks.
inline constexpr std::size_t triple_des_block_size = 8;

namespace in {

class triple_des_cbc_t : public in_cipher_t, private boost::noncopyable {
public:
    triple_des_cbc_t(const std::string& key, const std::string& iv);
    std::size_t block_size() const override { return triple_des_block_size; }
    // Works in place on the caller's buffer. CBC chains each block to the one before, so data must
    // come in wire order.
    void process(void* data, std::size_t length) override { stream_.process(data, length); }

private:
    evp_cipher_stream_t stream_;
};

}  // namespace in

namespace out {

class triple_des_cbc_t : public out_cipher_t, private boost::noncopyable {
public:
    triple_des_cbc_t(const std::string& key, const std::string& iv);
    std::size_t block_size() const override { return triple_des_block_size; }
    void process(void* data, std::size_t length) override { stream_.process(data, length); }

private:
    evp_cipher_stream_t stream_;
};

}  // namespace out

}  // namespace vl::ssh::transport::cipher
