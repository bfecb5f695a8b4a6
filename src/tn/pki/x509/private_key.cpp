/*
 * Holds an OpenSSL key together with the function that releases it, so owned and borrowed keys
 * share one type. A null `key_` marks a holder with nothing to release, as after a move.
 */
#include "tn/pki/x509/private_key.hpp"

#include "tn/pki/bio.hpp"
#include "tn/pki/openssl_error.hpp"

#include <boost/filesystem/path.hpp>

#include <openssl/pem.h>

#include <utility>

namespace tn::pki::x509 {

namespace {

// Refuses every request for a pass phrase.
int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

private_key_t::private_key_t(EVP_PKEY* key) : deleter_(EVP_PKEY_free), key_(key) {}

// The empty deleter leaves the key to its owner, who must keep it while this holder is in use.
private_key_t::private_key_t(EVP_PKEY* key, borrowed_t) : deleter_([](EVP_PKEY*) {}), key_(key) {}

private_key_t::private_key_t(private_key_t&& other) noexcept
    : deleter_(std::move(other.deleter_)), key_(std::exchange(other.key_, nullptr)) {}

private_key_t& private_key_t::operator=(private_key_t&& other) noexcept {
    // Without this test a self-move would free the key it keeps.
    if (this != &other) {
        if (key_ != nullptr) {
            deleter_(key_);
        }
        deleter_ = std::move(other.deleter_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

private_key_t::~private_key_t() {
    if (key_ != nullptr) {
        deleter_(key_);
    }
}

private_key_t load_private_key_file(const std::string& path) {
    const scoped_bio_t bio = new_file_bio(boost::filesystem::path(path), "r");
    // With a null callback OpenSSL would prompt for the pass phrase on the terminal.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr);
    throw_openssl_error(key != nullptr, "PEM_read_bio_PrivateKey");
    return private_key_t(key);
}

}  // namespace tn::pki::x509
