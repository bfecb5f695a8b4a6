/*
 * Derives node ids from RSA keys and certificates and converts ids to and from bytes and text.
 * Both derivations build one byte string and hash it in from_hash_input(). Text passes through the
 * byte form in both directions, so from_bytes() checks the length for both parsers.
 */
#include "tn/link/node_id.hpp"

#include "tn/pki/openssl_error.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/identity_hash.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/endian/conversion.hpp>

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <iterator>

namespace tn::link {

namespace {

constexpr std::size_t byte_form_size = 4;

// Writes no length and no leading zero byte: 65537 appends 01 00 01, and zero appends nothing.
void append_unsigned(std::string& out, const BIGNUM* number) {
    const std::size_t start = out.size();
    out.resize(start + BN_num_bytes(number));
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data() + start));
}

node_id_t from_hash_input(std::string_view bytes) {
    return node_id_t(static_cast<std::uint32_t>(util::identity_hash(bytes)));
}

}  // namespace

node_id_t::bad_node_id_t::bad_node_id_t(const std::string& detail)
    : std::runtime_error("Cannot decode node id: " + detail) {}

node_id_t node_id_t::from_rsa_key(const RSA* key) {
    const BIGNUM* modulus = nullptr;
    const BIGNUM* exponent = nullptr;
    // The key keeps ownership of both numbers; they must not be freed here.
    RSA_get0_key(key, &modulus, &exponent, nullptr);
    std::string input;
    // The exponent comes first; swapping the two would change the ids derived from keys.
    append_unsigned(input, exponent);
    append_unsigned(input, modulus);
    return from_hash_input(input);
}

node_id_t node_id_t::from_certificate(const X509* certificate) {
    // With a null output this call only measures the encoding.
    const int size = i2d_X509(certificate, nullptr);
    pki::throw_openssl_error(size >= 0, "i2d_X509");
    std::string der(static_cast<std::size_t>(size), '\0');
    // i2d_X509 advances the pointer it is given past the bytes written, so it gets a separate
    // variable.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    pki::throw_openssl_error(i2d_X509(certificate, &out) == size, "i2d_X509");
    return from_hash_input(der);
}

std::string node_id_t::to_hex() const { return util::to_upper_hex(to_bytes()); }

// The value 0x0A0B0C0D gives the bytes 0A 0B 0C 0D on any host, and so the text "0A0B0C0D".
std::string node_id_t::to_bytes() const {
    const std::uint32_t big_endian = boost::endian::native_to_big(value_);
    std::string bytes(byte_form_size, '\0');
    std::memcpy(bytes.data(), &big_endian, byte_form_size);
    return bytes;
}

node_id_t node_id_t::from_bytes(std::string_view bytes) {
    // Must precede the copy, which reads four bytes whatever the view holds.
    if (bytes.size() != byte_form_size) {
        throw bad_node_id_t("expected string of length " + std::to_string(byte_form_size) + " but got " +
                            std::to_string(bytes.size()));
    }
    std::uint32_t big_endian;
    std::memcpy(&big_endian, bytes.data(), byte_form_size);
    return node_id_t(boost::endian::big_to_native(big_endian));
}

// Accepts digits of either case. An odd number of digits fails in unhex, while an even but wrong
// number fails in from_bytes(): "0A0B" decodes to 2 bytes where 4 are expected.
node_id_t node_id_t::from_hex(std::string_view text) {
    std::string bytes;
    try {
        boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(bytes));
    } catch (const boost::algorithm::non_hex_input&) {
        throw bad_node_id_t("non-hex input");
    } catch (const boost::algorithm::not_enough_input&) {
        throw bad_node_id_t("invalid input string length: " + std::to_string(text.size()));
    }
    return from_bytes(bytes);
}

std::optional<node_id_t> node_id_t::try_from_bytes(std::string_view bytes) {
    // Only a decoding failure becomes an empty result; other exceptions, such as a failed
    // allocation, pass through.
    try {
        return from_bytes(bytes);
    } catch (const bad_node_id_t&) {
        return std::nullopt;
    }
}

std::optional<node_id_t> node_id_t::try_from_hex(std::string_view text) {
    try {
        return from_hex(text);
    } catch (const bad_node_id_t&) {
        return std::nullopt;
    }
}

}  // namespace tn::link
