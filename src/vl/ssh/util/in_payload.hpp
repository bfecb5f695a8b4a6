#pragma once

#include "vl/ssh/util/bignum.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vl::ssh::util {

// Read cursor over an SSH payload it does not own (RFC 4251 section 5 types). A read that
// needs more bytes than are left throws "Unexpected end of packet" and moves nothing.
class in_payload_t {
public:
    in_payload_t(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}

    std::uint8_t read_byte();
    std::uint8_t peek_byte() const;
    bool read_boolean() { return read_byte() != 0; }
    std::uint32_t read_uint32();
    // A view into the payload; nothing is copied.
    boost::asio::const_buffer read_string();
    std::string read_string_copy();
    scoped_bignum_t read_mpint();
    // An mpint where the protocol needs a positive integer (Diffie-Hellman values, key parts):
    // zero, a negative value (top bit of the first byte set) or a needless leading zero byte
    // is a protocol error.
    scoped_bignum_t read_positive_mpint();
    void skip(std::size_t n);

    boost::asio::const_buffer remaining() const noexcept { return {data_, size_}; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void require(std::size_t n) const;

    const unsigned char* data_;
    std::size_t size_;
};

std::string to_string(boost::asio::const_buffer bytes);

}  // namespace vl::ssh::util
