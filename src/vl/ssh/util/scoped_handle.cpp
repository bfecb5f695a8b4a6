#include "vl/ssh/util/scoped_handle.hpp"

#include "vl/ssh/exception.hpp"

namespace vl::ssh::util {

namespace {

template <typename T>
scoped_handle_t<T> owned_or_throw(T* object, const char* call_name) {
    if (object == nullptr) {
        throw openssl_error(call_name);
    }
    return {object, scoped_handle_t<T>::freeing};
}

}  // namespace

scoped_rsa_t make_rsa() { return owned_or_throw(RSA_new(), "RSA_new"); }
scoped_x509_t make_x509() { return owned_or_throw(X509_new(), "X509_new"); }
scoped_evp_pkey_t make_evp_pkey() { return owned_or_throw(EVP_PKEY_new(), "EVP_PKEY_new"); }
scoped_x509_store_t make_x509_store() { return owned_or_throw(X509_STORE_new(), "X509_STORE_new"); }

}  // namespace vl::ssh::util
