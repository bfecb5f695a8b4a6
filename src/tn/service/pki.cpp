#include "tn/service/pki.hpp"

#include "tarnd_config.pb.h"
#include "tn/pki/credential_file.hpp"
#include "tn/util/log.hpp"
#include "vl/ssh/util/certificate_loader.hpp"
#include "vl/ssh/util/scoped_context.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include <sstream>
#include <stdexcept>

namespace tn::service {

namespace {

std::string quoted(const std::string& path) {
    std::ostringstream text;
    text << boost::filesystem::path(path);
    return text.str();
}

bool is_missing(const std::string& path) {
    boost::system::error_code error;
    return boost::filesystem::status(boost::filesystem::path(path), error).type() == boost::filesystem::file_not_found;
}

// A file that is not there is simply no credential; any other failure is a fault of the
// configuration that the administrator must see.
void log_failure(const std::string& path, const std::string& text) {
    if (is_missing(path)) {
        util::log_debug("PKI: ", text);
    } else {
        util::log_error("PKI: ", text);
    }
}

pki_t::key_t load_key(const std::string& path, int expected_type) {
    if (path.empty()) {
        return {};
    }
    try {
        auto key = std::make_shared<pki::x509::private_key_t>(pki::x509::load_private_key_file(path));
        const int type = EVP_PKEY_id(key->get());
        if (type != expected_type) {
            throw std::runtime_error(std::string("Unexpected key type: ") + OBJ_nid2ln(type) + ": " + quoted(path));
        }
        return key;
    } catch (const std::runtime_error& e) {
        log_failure(path, e.what());
        return {};
    }
}

// The certificate chain of the GOST key, checked the way the key exchange will use it: every
// block must parse and, with a GOST key, the first certificate must carry that key.
std::vector<char> read_certificate_chain(const std::string& path, const pki_t::key_t& gost_key) {
    if (path.empty()) {
        return {};
    }
    std::vector<char> content;
    try {
        content = pki::read_credential_file(path);
    } catch (const std::runtime_error& e) {
        log_failure(path, e.what());
        return {};
    }
    try {
        if (gost_key) {
            const vl::ssh::util::scoped_evp_pkey_t key(gost_key->get(), vl::ssh::util::scoped_evp_pkey_t::borrowing);
            vl::ssh::util::load_certificate_chain_for_key(key, content.data(), content.size());
        } else {
            vl::ssh::util::scoped_bio_t bio(content.data(), content.size());
            vl::ssh::util::load_certificate_chain(bio);
        }
    } catch (const std::runtime_error& e) {
        util::log_error("PKI: Cannot use the certificate chain ", quoted(path), ": ", e.what());
        return {};
    }
    return content;
}

struct ca_t {
    std::vector<char> content;
    bool unusable = false;
};

ca_t read_ca(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const char* const consequence = "; no uplink will be trusted";
    ca_t ca;
    try {
        ca.content = pki::read_credential_file(path);
    } catch (const std::runtime_error& e) {
        util::log_error("PKI: ", e.what(), consequence);
        return {{}, true};
    }
    try {
        const auto store = vl::ssh::util::load_x509_store(ca.content.data(), ca.content.size());
        if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) == 0) {
            util::log_error("PKI: No CA certificate in ", quoted(path), consequence);
            return {{}, true};
        }
    } catch (const std::runtime_error& e) {
        util::log_error("PKI: Cannot use the CA certificates ", quoted(path), ": ", e.what(), consequence);
        return {{}, true};
    }
    return ca;
}

bool same_key(const pki_t::key_t& a, const pki_t::key_t& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return EVP_PKEY_cmp(a->get(), b->get()) == 1;
}

}  // namespace

pki_t::pki_t(const vl::TarnDConfig& config) : config_(config) {}

void pki_t::reload() {
    auto rsa_key = load_key(config_.rsa_key_path(), NID_rsaEncryption);
    auto gost_key = load_key(config_.gost_key_path(), NID_id_GostR3410_2001);
    auto certificate = read_certificate_chain(config_.gost_certificate_path(), gost_key);
    auto ca = read_ca(config_.gost_ca_path());

    changed_ = !same_key(rsa_key, rsa_key_) || !same_key(gost_key, gost_key_) || certificate != certificate_ ||
               ca.content != ca_ || ca.unusable != ca_unusable_;
    if (!changed_) {
        return;
    }
    rsa_key_ = std::move(rsa_key);
    gost_key_ = std::move(gost_key);
    certificate_ = std::move(certificate);
    ca_ = std::move(ca.content);
    ca_unusable_ = ca.unusable;
    util::log_info("PKI: credentials read");
}

}  // namespace tn::service
