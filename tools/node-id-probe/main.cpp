// node-id-probe rsa-key FILE | certificate FILE
// Prints the node identifier derived from the PEM RSA private key or PEM certificate in FILE.

#include "tn/link/node_id.hpp"
#include "tn/pki/bio.hpp"
#include "tn/pki/openssl_error.hpp"
#include "tn/pki/x509/private_key.hpp"

#include <boost/filesystem/path.hpp>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

tn::link::node_id_t id_of_rsa_key(const std::string& path) {
    const auto key = tn::pki::x509::load_private_key_file(path);
    const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
    tn::pki::throw_openssl_error(rsa != nullptr, "EVP_PKEY_get0_RSA");
    return tn::link::node_id_t::from_rsa_key(rsa);
}

tn::link::node_id_t id_of_certificate(const std::string& path) {
    const auto bio = tn::pki::new_file_bio(boost::filesystem::path(path), "r");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    tn::pki::throw_openssl_error(certificate != nullptr, "PEM_read_bio_X509");
    return tn::link::node_id_t::from_certificate(certificate.get());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "rsa-key" && kind != "certificate") {
        std::cerr << "usage: node-id-probe rsa-key FILE | certificate FILE\n";
        return 2;
    }
    try {
        const auto id = kind == "rsa-key" ? id_of_rsa_key(argv[2]) : id_of_certificate(argv[2]);
        std::cout << id.to_hex() << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
