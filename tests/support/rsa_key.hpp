#pragma once

#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

// A fresh 2048-bit RSA key.
inline vl::ssh::util::scoped_rsa_t generate_rsa_key() {
    vl::ssh::util::scoped_rsa_t key = vl::ssh::util::make_rsa();
    BIGNUM* e = BN_new();
    BN_set_word(e, RSA_F4);
    const int ok = RSA_generate_key_ex(key.get(), 2048, e, nullptr);
    BN_free(e);
    if (ok != 1) {
        throw std::runtime_error("RSA_generate_key_ex");
    }
    return key;
}

// The "ssh-rsa" public key blob of RFC 4253 section 6.6: the name, e and n.
inline std::string rsa_public_blob(const RSA* key) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(key, &n, &e, nullptr);
    std::string blob;
    vl::ssh::util::write_string(blob, std::string_view("ssh-rsa"));
    vl::ssh::util::write_mpint(blob, e);
    vl::ssh::util::write_mpint(blob, n);
    return blob;
}

// A check of the server's host key that trusts every key.
class trust_any_t : public vl::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    void check(const vl::ssh::util::scoped_rsa_t&,
               vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        handler(nullptr, true);
    }
};
