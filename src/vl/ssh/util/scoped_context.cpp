#include "vl/ssh/util/scoped_context.hpp"

#include "vl/ssh/exception.hpp"

#include <climits>

namespace vl::ssh::util {

namespace {

template <typename T>
T* or_throw(T* object, const char* call_name) {
    if (object == nullptr) {
        throw openssl_error(call_name);
    }
    return object;
}

}  // namespace

scoped_bio_t::scoped_bio_t(const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("BIO_new_mem_buf: input too large");
    }
    bio_.reset(or_throw(BIO_new_mem_buf(data, static_cast<int>(size)), "BIO_new_mem_buf"));
}

scoped_cipher_ctx_t::scoped_cipher_ctx_t() : ctx_(or_throw(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")) {}

scoped_md_ctx_t::scoped_md_ctx_t() : ctx_(or_throw(EVP_MD_CTX_new(), "EVP_MD_CTX_new")) {}

scoped_bn_ctx_t::scoped_bn_ctx_t() : ctx_(or_throw(BN_CTX_new(), "BN_CTX_new")) {}

scoped_x509_store_ctx_t::scoped_x509_store_ctx_t() : ctx_(or_throw(X509_STORE_CTX_new(), "X509_STORE_CTX_new")) {}

scoped_x509_stack_t::scoped_x509_stack_t() : stack_(or_throw(sk_X509_new_null(), "sk_X509_new_null")) {}

void scoped_x509_stack_t::push(scoped_x509_t certificate) {
    if (sk_X509_push(stack_.get(), certificate.get()) <= 0) {
        throw openssl_error("sk_X509_push");
    }
    certificate.release();
}

}  // namespace vl::ssh::util
