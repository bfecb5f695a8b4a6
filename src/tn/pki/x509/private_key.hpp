#pragma once

#include <openssl/evp.h>

#include <functional>
#include <string>

namespace tn::pki::x509 {

// One OpenSSL private key, owned (freed with the holder) or borrowed from its owner.
class private_key_t {
public:
    struct borrowed_t {};

    explicit private_key_t(EVP_PKEY* key);
    private_key_t(EVP_PKEY* key, borrowed_t);
    private_key_t(private_key_t&& other) noexcept;
    private_key_t& operator=(private_key_t&& other) noexcept;
    private_key_t(const private_key_t&) = delete;
    private_key_t& operator=(const private_key_t&) = delete;
    ~private_key_t();

    EVP_PKEY* get() const noexcept { return key_; }

private:
    std::function<void(EVP_PKEY*)> deleter_;
    EVP_PKEY* key_;
};

// The first PEM private key of the file. No pass phrase is supplied, so an encrypted key
// does not load. Throws the file error of new_file_bio or "PEM_read_bio_PrivateKey".
private_key_t load_private_key_file(const std::string& path);

}  // namespace tn::pki::x509
