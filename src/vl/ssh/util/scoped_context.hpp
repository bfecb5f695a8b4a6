#pragma once

#include "vl/ssh/util/scoped_handle.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <memory>

namespace vl::ssh::util {

namespace detail {

template <auto Free>
struct fixed_release_t {
    // clang-format off
    template <typename T>
    void operator()(T* p) const noexcept { Free(p); }
    // clang-format on
};

}  // namespace detail

// Single-purpose OpenSSL objects with a fixed release function; each constructor makes the
// object and throws openssl_error when OpenSSL cannot.

// A read-only memory BIO that reads the caller's bytes in place.
class scoped_bio_t {
public:
    scoped_bio_t(const void* data, std::size_t size);
    BIO* get() const noexcept { return bio_.get(); }

private:
    std::unique_ptr<BIO, detail::fixed_release_t<BIO_free>> bio_;
};

class scoped_cipher_ctx_t {
public:
    scoped_cipher_ctx_t();
    EVP_CIPHER_CTX* get() const noexcept { return ctx_.get(); }

private:
    std::unique_ptr<EVP_CIPHER_CTX, detail::fixed_release_t<EVP_CIPHER_CTX_free>> ctx_;
};

class scoped_md_ctx_t {
public:
    scoped_md_ctx_t();
    EVP_MD_CTX* get() const noexcept { return ctx_.get(); }

private:
    std::unique_ptr<EVP_MD_CTX, detail::fixed_release_t<EVP_MD_CTX_free>> ctx_;
};

class scoped_bn_ctx_t {
public:
    scoped_bn_ctx_t();
    BN_CTX* get() const noexcept { return ctx_.get(); }

private:
    std::unique_ptr<BN_CTX, detail::fixed_release_t<BN_CTX_free>> ctx_;
};

class scoped_x509_store_ctx_t {
public:
    scoped_x509_store_ctx_t();
    X509_STORE_CTX* get() const noexcept { return ctx_.get(); }

private:
    struct release_t {
        void operator()(X509_STORE_CTX* p) const noexcept {
            X509_STORE_CTX_cleanup(p);
            X509_STORE_CTX_free(p);
        }
    };
    std::unique_ptr<X509_STORE_CTX, release_t> ctx_;
};

// A stack that owns its certificates.
class scoped_x509_stack_t {
public:
    scoped_x509_stack_t();
    STACK_OF(X509)* get() const noexcept { return stack_.get(); }

    // The certificate leaves the handle (which must own it) and belongs to the stack.
    void push(scoped_x509_t certificate);

private:
    struct release_t {
        void operator()(STACK_OF(X509)* p) const noexcept { sk_X509_pop_free(p, X509_free); }
    };
    std::unique_ptr<STACK_OF(X509), release_t> stack_;
};

}  // namespace vl::ssh::util
