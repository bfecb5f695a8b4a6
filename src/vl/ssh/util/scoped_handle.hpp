#pragma once

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <utility>

namespace vl::ssh::util {

// How each kind of object is freed when a handle owns it.
template <typename T>
struct free_function_t;

// clang-format off
template <> struct free_function_t<RSA> { static void free(RSA* p) { RSA_free(p); } };
template <> struct free_function_t<DSA> { static void free(DSA* p) { DSA_free(p); } };
template <> struct free_function_t<DSA_SIG> { static void free(DSA_SIG* p) { DSA_SIG_free(p); } };
template <> struct free_function_t<X509> { static void free(X509* p) { X509_free(p); } };
template <> struct free_function_t<EVP_PKEY> { static void free(EVP_PKEY* p) { EVP_PKEY_free(p); } };
template <> struct free_function_t<X509_STORE> { static void free(X509_STORE* p) { X509_STORE_free(p); } };
// clang-format on

// An OpenSSL object with the release function chosen for it: `freeing` when the handle owns
// the object, `borrowing` (does nothing) when the application keeps owning it, or any other
// function (a borrowing release that keeps a shared owner alive, for example). The release
// runs once, on destruction, and only for a non-null object.
template <typename T>
class scoped_handle_t {
public:
    using release_t = std::function<void(T*)>;

    static const release_t freeing;
    static const release_t borrowing;

    scoped_handle_t() = default;
    scoped_handle_t(T* object, release_t release) : object_(object), release_(std::move(release)) {}
    scoped_handle_t(scoped_handle_t&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), release_(std::move(other.release_)) {}
    scoped_handle_t& operator=(scoped_handle_t&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
            release_ = std::move(other.release_);
        }
        return *this;
    }
    scoped_handle_t(const scoped_handle_t&) = delete;
    scoped_handle_t& operator=(const scoped_handle_t&) = delete;
    ~scoped_handle_t() { reset(); }

    T* get() const noexcept { return object_; }

    // For OpenSSL calls that fill in a pointer; the handle must hold null, and the object
    // filled in is released with the handle's release function.
    T** address() noexcept { return &object_; }

    // Gives up the object without releasing it.
    T* release() noexcept { return std::exchange(object_, nullptr); }

private:
    void reset() noexcept {
        if (object_ != nullptr && release_) {
            release_(object_);
        }
        object_ = nullptr;
    }

    T* object_ = nullptr;
    release_t release_;
};

template <typename T>
const typename scoped_handle_t<T>::release_t scoped_handle_t<T>::freeing = [](T* p) { free_function_t<T>::free(p); };

template <typename T>
const typename scoped_handle_t<T>::release_t scoped_handle_t<T>::borrowing = [](T*) {};

using scoped_rsa_t = scoped_handle_t<RSA>;
using scoped_dsa_t = scoped_handle_t<DSA>;
using scoped_dsa_sig_t = scoped_handle_t<DSA_SIG>;
using scoped_x509_t = scoped_handle_t<X509>;
using scoped_evp_pkey_t = scoped_handle_t<EVP_PKEY>;
using scoped_x509_store_t = scoped_handle_t<X509_STORE>;

// New empty objects, owned (freeing release).
scoped_rsa_t make_rsa();
scoped_x509_t make_x509();
scoped_evp_pkey_t make_evp_pkey();
scoped_x509_store_t make_x509_store();

}  // namespace vl::ssh::util
