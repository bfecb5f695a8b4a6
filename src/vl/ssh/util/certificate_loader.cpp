#include "vl/ssh/util/certificate_loader.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <functional>

namespace vl::ssh::util {

namespace {

[[noreturn]] void throw_ssh_error(vl::ssh::error_t code) { throw system_error_t(make_error_code(code)); }

// Never supplies a pass phrase; notes that one was asked for.
int refuse_pass_phrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// Reads PEM certificates one after another until the input holds no further PEM block.
void for_each_pem_certificate(BIO* bio, const std::function<void(X509*)>& take) {
    for (;;) {
        ERR_clear_error();
        bool asked = false;
        scoped_x509_t certificate(PEM_read_bio_X509(bio, nullptr, refuse_pass_phrase, &asked), scoped_x509_t::freeing);
        if (certificate.get() == nullptr) {
            const unsigned long error = ERR_get_error();
            ERR_clear_error();
            if (asked) {
                throw_ssh_error(vl::ssh::error_t::encrypted_private_key);
            }
            if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                return;
            }
            throw_ssh_error(vl::ssh::error_t::invalid_x509_certificate);
        }
        take(certificate.get());
    }
}

}  // namespace

scoped_x509_store_t load_x509_store(const void* pem, std::size_t size) {
    scoped_x509_store_t store = make_x509_store();
    scoped_bio_t bio(pem, size);
    for_each_pem_certificate(bio.get(), [&store](X509* certificate) {
        if (X509_STORE_add_cert(store.get(), certificate) != 1) {
            throw openssl_error("X509_STORE_add_cert");
        }
    });
    return store;
}

certificate_chain_t load_certificate_chain(scoped_bio_t& pem) {
    certificate_chain_t chain;
    for_each_pem_certificate(pem.get(), [&chain](X509* certificate) {
        const int length = i2d_X509(certificate, nullptr);
        if (length < 0) {
            throw openssl_error("i2d_X509");
        }
        std::string der(static_cast<std::size_t>(length), '\0');
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        if (i2d_X509(certificate, &out) != length) {
            throw openssl_error("i2d_X509");
        }
        chain.push_back(std::move(der));
    });
    if (chain.empty()) {
        throw_ssh_error(vl::ssh::error_t::empty_certificate_chain);
    }
    return chain;
}

scoped_x509_t parse_der_certificate(const void* der, std::size_t size) {
    if (size > static_cast<std::size_t>(LONG_MAX)) {
        throw openssl_error("d2i_X509", 0);
    }
    const auto* p = static_cast<const unsigned char*>(der);
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (certificate == nullptr) {
        throw openssl_error("d2i_X509");
    }
    return {certificate, scoped_x509_t::freeing};
}

certificate_chain_t load_certificate_chain_for_key(const scoped_evp_pkey_t& key, scoped_bio_t& pem) {
    certificate_chain_t chain = load_certificate_chain(pem);
    const scoped_x509_t leaf = parse_der_certificate(chain.front().data(), chain.front().size());
    const scoped_evp_pkey_t leaf_key(X509_get_pubkey(leaf.get()), scoped_evp_pkey_t::freeing);
    if (leaf_key.get() == nullptr) {
        throw openssl_error("X509_get_pubkey");
    }
    if (EVP_PKEY_cmp(leaf_key.get(), key.get()) != 1) {
        ERR_clear_error();
        throw_ssh_error(vl::ssh::error_t::key_pair_mismatch);
    }
    return chain;
}

certificate_chain_t load_certificate_chain_for_key(const scoped_evp_pkey_t& key, const void* pem, std::size_t size) {
    scoped_bio_t bio(pem, size);
    return load_certificate_chain_for_key(key, bio);
}

}  // namespace vl::ssh::util
