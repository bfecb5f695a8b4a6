#pragma once

#include "support/crypto_support.hpp"

#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/util/certificate_loader.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <functional>
#include <optional>

namespace ssh_crypto_test {

inline vl::ssh::util::scoped_rsa_t load_rsa(const std::string& name) {
    const std::string pem = read_file(fixtures() / name);
    vl::ssh::util::scoped_bio_t bio(pem.data(), pem.size());
    return {PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr), vl::ssh::util::scoped_rsa_t::freeing};
}

inline vl::ssh::util::scoped_dsa_t load_dsa(const std::string& name) {
    const std::string pem = read_file(fixtures() / name);
    vl::ssh::util::scoped_bio_t bio(pem.data(), pem.size());
    return {PEM_read_bio_DSAPrivateKey(bio.get(), nullptr, nullptr, nullptr), vl::ssh::util::scoped_dsa_t::freeing};
}

inline vl::ssh::util::scoped_evp_pkey_t load_private_key(const std::string& name) {
    const std::string pem = read_file(fixtures() / name);
    vl::ssh::util::scoped_bio_t bio(pem.data(), pem.size());
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), vl::ssh::util::scoped_evp_pkey_t::freeing};
}

inline vl::ssh::util::certificate_chain_t load_chain(const std::string& name) {
    const std::string pem = read_file(fixtures() / name);
    vl::ssh::util::scoped_bio_t bio(pem.data(), pem.size());
    return vl::ssh::util::load_certificate_chain(bio);
}

// Signs through the event loop and returns the blob the handler received.
inline std::string sign(vl::ssh::signature_capable_hostkey_t& key, boost::asio::io_context& io,
                        const std::string& data) {
    std::optional<std::string> blob;
    key.sign(data, [&blob](const vl::ssh::exception_t* error, std::string signature) {
        EXPECT_EQ(error, nullptr);
        blob = std::move(signature);
    });
    EXPECT_FALSE(blob) << "the handler ran inside sign";
    io.restart();
    io.run();
    EXPECT_TRUE(blob);
    return blob.value_or("");
}

// The value (second string) of a signature blob.
std::string signature_value(const std::string& blob);

// A trust policy that answers as told, at once or when `answer` is called.
struct policy_answer_t {
    enum class kind_t { accept, refuse, fail, later } kind = kind_t::accept;
    int asked = 0;
    std::function<void(const vl::ssh::exception_t*, bool)> pending;
};

}  // namespace ssh_crypto_test
