#pragma once

#include <openssl/bn.h>

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vl::ssh::util {

// Owns one BIGNUM.
class scoped_bignum_t {
public:
    scoped_bignum_t();                              // zero
    explicit scoped_bignum_t(const BIGNUM* value);  // independent copy
    scoped_bignum_t(scoped_bignum_t&& other) noexcept;
    scoped_bignum_t& operator=(scoped_bignum_t&& other) noexcept;
    scoped_bignum_t(const scoped_bignum_t&) = delete;
    scoped_bignum_t& operator=(const scoped_bignum_t&) = delete;
    ~scoped_bignum_t();

    BIGNUM* get() const noexcept { return value_; }
    // Gives up the number without freeing it (to OpenSSL calls that take ownership).
    BIGNUM* release() noexcept { return std::exchange(value_, nullptr); }

    // The value of unsigned big-endian bytes.
    void assign_bytes(const void* data, std::size_t size);
    void assign_bytes(boost::asio::const_buffer bytes) { assign_bytes(bytes.data(), bytes.size()); }
    void set_word(BN_ULONG word);
    void rand(int bits, int top, int bottom);

private:
    BIGNUM* value_;
};

// result = base ^ exponent mod modulus.
void mod_exp(scoped_bignum_t& result, const scoped_bignum_t& base, const scoped_bignum_t& exponent,
             const scoped_bignum_t& modulus);

// The SSH mpint of a non-negative number (RFC 4251 section 5): 4-byte length, the magnitude
// big-endian with a leading zero byte when its top bit is set; zero has no bytes.
void append_mpint(const BIGNUM* value, std::string& out);
void append_mpint(const BIGNUM* value, std::vector<unsigned char>& out);
std::string append_mpint(const BIGNUM* value);

}  // namespace vl::ssh::util
