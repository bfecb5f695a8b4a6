#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/in_payload.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace vl::ssh::hostkey_signature_verifier {

ssh_rsa_t::ssh_rsa_t(std::unique_ptr<trust_t> trust) : trust_(std::move(trust)), key_(util::make_rsa()) {}

void ssh_rsa_t::verify(const std::string& key_blob, const std::string& data, const std::string& signature_blob,
                       verify_handler_t handler) {
    handler_ = std::move(handler);

    util::in_payload_t key(key_blob.data(), key_blob.size());
    if (util::to_string(key.read_string()) != hostkey_names::ssh_rsa) {
        throw protocol_error("Invalid hostkey format", hostkey_names::ssh_rsa);
    }
    util::scoped_bignum_t e = key.read_positive_mpint();
    util::scoped_bignum_t n = key.read_positive_mpint();
    if (!key.empty()) {
        throw protocol_error("Invalid hostkey format", hostkey_names::ssh_rsa);
    }

    util::in_payload_t signature(signature_blob.data(), signature_blob.size());
    if (util::to_string(signature.read_string()) != hostkey_names::ssh_rsa) {
        throw protocol_error("Invalid signature format", hostkey_names::ssh_rsa);
    }
    signature_ = signature.read_string_copy();
    if (!signature.empty()) {
        throw protocol_error("Invalid signature format", hostkey_names::ssh_rsa);
    }
    signed_data_ = data;

    // The key takes copies of both.
    util::scoped_bignum_t modulus(n.get());
    util::scoped_bignum_t exponent(e.get());
    if (RSA_set0_key(key_.get(), modulus.get(), exponent.get(), nullptr) != 1) {
        throw openssl_error("RSA_set0_key");
    }
    modulus.release();
    exponent.release();

    trust_->check(key_, token_.wrap([this](const exception_t* error, bool trusted) { on_trusted(error, trusted); }));
}

void ssh_rsa_t::on_trusted(const exception_t* error, bool trusted) {
    verify_handler_t handler = std::move(handler_);
    handler_ = nullptr;
    if (error != nullptr || !trusted) {
        handler(error, false);
        return;
    }
    const std::string digest = util::digest_t(util::digest_type_t::sha1).digest(signed_data_);
    const int result =
        RSA_verify(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()),
                   static_cast<unsigned int>(digest.size()), reinterpret_cast<const unsigned char*>(signature_.data()),
                   static_cast<unsigned int>(signature_.size()), key_.get());
    if (result != 1 && result != 0) {
        throw openssl_error("RSA_verify");
    }
    ERR_clear_error();  // a mismatch leaves its reason queued
    handler(nullptr, result == 1);
}

}  // namespace vl::ssh::hostkey_signature_verifier
