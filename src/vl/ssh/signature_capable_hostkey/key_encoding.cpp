#include "vl/ssh/signature_capable_hostkey/key_encoding.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"
#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/scoped_context.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <limits>

namespace vl::ssh::signature_capable_hostkey {

namespace {

constexpr std::size_t dss_half_size = 20;

std::string sha1(const std::string& data) { return util::digest_t(util::digest_type_t::sha1).digest(data); }

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string ssh_rsa_public_blob(const RSA* key) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(key, &n, &e, nullptr);
    if (n == nullptr || e == nullptr) {
        throw system_error_t(make_error_code(vl::ssh::error_t::invalid_rsa_private_key));
    }
    std::string blob;
    util::write_string(blob, hostkey_names::ssh_rsa);
    util::write_mpint(blob, e);
    util::write_mpint(blob, n);
    return blob;
}

std::string ssh_dss_public_blob(const DSA* key) {
    const BIGNUM* p = nullptr;
    const BIGNUM* q = nullptr;
    const BIGNUM* g = nullptr;
    const BIGNUM* y = nullptr;
    DSA_get0_pqg(key, &p, &q, &g);
    DSA_get0_key(key, &y, nullptr);
    if (p == nullptr || q == nullptr || g == nullptr || y == nullptr) {
        throw system_error_t(make_error_code(vl::ssh::error_t::invalid_dsa_private_key));
    }
    std::string blob;
    util::write_string(blob, hostkey_names::ssh_dss);
    for (const BIGNUM* value : {p, q, g, y}) {
        util::write_mpint(blob, value);
    }
    return blob;
}

std::string x509v3_public_blob(const std::string& name, const util::certificate_chain_t& chain) {
    std::string blob;
    util::write_string(blob, name);
    util::write_uint32(blob, static_cast<std::uint32_t>(chain.size()));
    for (const auto& certificate : chain) {
        util::write_string(blob, certificate);
    }
    util::write_uint32(blob, 0);
    return blob;
}

std::string rsa_sha1_signature(RSA* key, const std::string& data) {
    const std::string digest = sha1(data);
    std::string value(static_cast<std::size_t>(RSA_size(key)), '\0');
    unsigned int length = 0;
    if (RSA_sign(NID_sha1, bytes(digest), static_cast<unsigned int>(digest.size()),
                 reinterpret_cast<unsigned char*>(value.data()), &length, key) != 1) {
        throw openssl_error("RSA_sign");
    }
    value.resize(length);
    return value;
}

std::string dss_signature(DSA* key, const std::string& data) {
    const std::string digest = sha1(data);
    const util::scoped_dsa_sig_t signature(DSA_do_sign(bytes(digest), static_cast<int>(digest.size()), key),
                                           util::scoped_dsa_sig_t::freeing);
    if (signature.get() == nullptr) {
        throw openssl_error("DSA_do_sign");
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(signature.get(), &r, &s);
    // r and s, each right-aligned in 20 bytes.
    std::string value(2 * dss_half_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(value.data());
    if (BN_bn2binpad(r, out, dss_half_size) < 0 || BN_bn2binpad(s, out + dss_half_size, dss_half_size) < 0) {
        throw openssl_error("DSA_do_sign", 0);
    }
    return value;
}

std::string gost_signature(EVP_PKEY* key, const std::string& data) {
    // The engine signs the GOST R 34.11-94 hash of the 20-byte SHA-1 digest of the data.
    const std::string digest = sha1(data);
    util::scoped_md_ctx_t ctx;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        throw openssl_error("EVP_DigestSignInit");
    }
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes(digest), digest.size()) != 1) {
        throw openssl_error("EVP_DigestSign");
    }
    std::string value(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &length, bytes(digest),
                       digest.size()) != 1) {
        throw openssl_error("EVP_DigestSign");
    }
    value.resize(length);
    return value;
}

std::string signature_blob(const std::string& name, const std::string& value) {
    std::string blob;
    util::write_string(blob, name);
    util::write_string(blob, value);
    return blob;
}

}  // namespace vl::ssh::signature_capable_hostkey
