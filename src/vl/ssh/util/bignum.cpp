/*
 * Wraps OpenSSL big numbers so that each has one owner and failed calls become exceptions, and
 * writes them as SSH mpints. The mpint functions measure with BN_bn2mpi first and write with a
 * second call.
 */
#include "vl/ssh/util/bignum.hpp"

#include "vl/ssh/exception.hpp"
#include "vl/ssh/util/scoped_context.hpp"

#include <climits>
#include <utility>

namespace vl::ssh::util {

namespace {

BIGNUM* or_throw(BIGNUM* value, const char* call_name) {
    if (value == nullptr) {
        throw openssl_error(call_name);
    }
    return value;
}

// With a null target BN_bn2mpi only returns the size, length field included: 0 takes 4 bytes, 127
// takes 5, and 128 takes 6 because its top bit calls for a leading zero byte.
std::size_t mpint_size(const BIGNUM* value) { return static_cast<std::size_t>(BN_bn2mpi(value, nullptr)); }

}  // namespace

scoped_bignum_t::scoped_bignum_t() : value_(or_throw(BN_new(), "BN_new")) {}

scoped_bignum_t::scoped_bignum_t(const BIGNUM* value) : value_(or_throw(BN_dup(value), "BN_dup")) {}

// The source is left null, which BN_free accepts, so it can still be destroyed or assigned to.
scoped_bignum_t::scoped_bignum_t(scoped_bignum_t&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

scoped_bignum_t& scoped_bignum_t::operator=(scoped_bignum_t&& other) noexcept {
    // Without this test a self-move would free the number and leave null.
    if (this != &other) {
        BN_free(value_);
        value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
}

scoped_bignum_t::~scoped_bignum_t() { BN_free(value_); }

void scoped_bignum_t::assign_bytes(const void* data, std::size_t size) {
    // OpenSSL takes an int length, so larger sizes are refused before the cast could change them.
    if (size > static_cast<std::size_t>(INT_MAX) ||
        BN_bin2bn(static_cast<const unsigned char*>(data), static_cast<int>(size), value_) == nullptr) {
        throw openssl_error("BN_bin2bn");
    }
}

void scoped_bignum_t::set_word(BN_ULONG word) {
    if (BN_set_word(value_, word) != 1) {
        throw openssl_error("BN_set_word");
    }
}

void scoped_bignum_t::rand(int bits, int top, int bottom) {
    if (BN_rand(value_, bits, top, bottom) != 1) {
        throw openssl_error("BN_rand");
    }
}

void mod_exp(scoped_bignum_t& result, const scoped_bignum_t& base, const scoped_bignum_t& exponent,
             const scoped_bignum_t& modulus) {
    scoped_bn_ctx_t ctx;
    if (BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), ctx.get()) != 1) {
        throw openssl_error("BN_mod_exp");
    }
}

void append_mpint(const BIGNUM* value, std::string& out) {
    const std::size_t offset = out.size();
    out.resize(offset + mpint_size(value));
    // The write position is taken after resize, which may have moved the buffer; bytes already in
    // out stay in front.
    BN_bn2mpi(value, reinterpret_cast<unsigned char*>(out.data() + offset));
}

void append_mpint(const BIGNUM* value, std::vector<unsigned char>& out) {
    const std::size_t offset = out.size();
    out.resize(offset + mpint_size(value));
    BN_bn2mpi(value, out.data() + offset);
}

std::string append_mpint(const BIGNUM* value) {
    std::string out;
    append_mpint(value, out);
    return out;
}

}  // namespace vl::ssh::util
