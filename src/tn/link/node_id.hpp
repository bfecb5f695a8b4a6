#pragma once

#include <openssl/types.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tn::link {

// The 32-bit identifier of a node; 0 means none. Text form: 8 upper-case hexadecimal digits;
// byte form: 4 bytes, most significant first.
class node_id_t {
public:
    // A text or byte form that does not decode.
    class bad_node_id_t : public std::runtime_error {
    public:
        explicit bad_node_id_t(const std::string& detail);
    };

    constexpr node_id_t() = default;
    constexpr explicit node_id_t(std::uint32_t value) : value_(value) {}

    constexpr std::uint32_t value() const { return value_; }

    // The low 32 bits of the identity hash of the public exponent followed by the modulus,
    // each as its minimal unsigned big-endian bytes.
    static node_id_t from_rsa_key(const RSA* key);

    // The low 32 bits of the identity hash of the certificate's DER encoding; throws
    // "i2d_X509" when the certificate cannot be encoded.
    static node_id_t from_certificate(const X509* certificate);

    std::string to_hex() const;
    std::string to_bytes() const;

    static node_id_t from_bytes(std::string_view bytes);
    static node_id_t from_hex(std::string_view text);

    // Empty where the parsers above throw bad_node_id_t.
    static std::optional<node_id_t> try_from_bytes(std::string_view bytes);
    static std::optional<node_id_t> try_from_hex(std::string_view text);

    friend constexpr auto operator<=>(const node_id_t&, const node_id_t&) = default;

private:
    std::uint32_t value_ = 0;
};

}  // namespace tn::link
