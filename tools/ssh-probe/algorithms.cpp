#include "algorithms.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/signature_capable_hostkey/registration.hpp"
#include "vl/ssh/transport/cipher/registration.hpp"
#include "vl/ssh/transport/compressor/none.hpp"
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"
#include "vl/ssh/transport/mac/registration.hpp"

#include <boost/algorithm/string/split.hpp>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace {

using namespace vl::ssh::transport;

const std::vector<std::string> all_kex = {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1"};
const std::vector<std::string> all_ciphers = {"aes128-ctr", "aes192-ctr", "aes256-ctr", "3des-cbc"};
const std::vector<std::string> all_macs = {"hmac-sha1", "hmac-sha1-96"};

const std::vector<std::string>& or_all(const std::vector<std::string>& chosen, const std::vector<std::string>& all) {
    return chosen.empty() ? all : chosen;
}

void add_common(algo_factory_impl_t& factory, const algorithm_choice_t& choice) {
    for (const auto& name : or_all(choice.ciphers, all_ciphers)) {
        if (name == "aes128-ctr") {
            cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_128);
        } else if (name == "aes192-ctr") {
            cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_192);
        } else if (name == "aes256-ctr") {
            cipher::add_aes_ctr(factory, cipher::aes_type_t::aes_256);
        } else if (name == "3des-cbc") {
            cipher::add_3des_cbc(factory);
        } else {
            throw std::runtime_error("unknown cipher: " + name);
        }
    }
    for (const auto& name : or_all(choice.macs, all_macs)) {
        if (name != "hmac-sha1" && name != "hmac-sha1-96") {
            throw std::runtime_error("unknown MAC: " + name);
        }
        mac::add_hmac_sha1(factory, name == "hmac-sha1" ? mac::hmac_sha1_t::digest_size_t::full
                                                        : mac::hmac_sha1_t::digest_size_t::truncated);
    }
    compressor::add_none(factory);
}

kex_algo::dh_groupx_sha1_t::group_t group_of(const std::string& name) {
    if (name == "diffie-hellman-group1-sha1") {
        return kex_algo::dh_groupx_sha1_t::group_t::group1;
    }
    if (name == "diffie-hellman-group14-sha1") {
        return kex_algo::dh_groupx_sha1_t::group_t::group14;
    }
    throw std::runtime_error("unknown key exchange: " + name);
}

class any_key_t : public vl::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    void check(const vl::ssh::util::scoped_rsa_t&,
               vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        handler(nullptr, true);
    }
};

}  // namespace

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> names;
    if (!text.empty()) {
        boost::algorithm::split(names, text, [](char c) { return c == ','; });
    }
    return names;
}

std::shared_ptr<algo_factory_client_t> make_client_factory(const algorithm_choice_t& choice) {
    auto factory = std::make_shared<algo_factory_client_t>();
    add_common(*factory, choice);
    for (const auto& name : or_all(choice.kex, all_kex)) {
        kex_algo::client::add_dh_groupx_sha1(*factory, group_of(name));
    }
    const std::vector<std::string> verifiable = {vl::ssh::hostkey_names::ssh_rsa};
    for (const auto& name : or_all(choice.hostkeys, verifiable)) {
        if (name != vl::ssh::hostkey_names::ssh_rsa) {
            throw std::runtime_error("the client verifies only ssh-rsa host keys, not " + name);
        }
        factory->add_hostkey_algo(name, [] {
            return std::make_unique<vl::ssh::hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<any_key_t>());
        });
    }
    return factory;
}

server_host_keys_t load_host_keys(const std::string& rsa_path, const std::string& dsa_path) {
    server_host_keys_t keys;
    if (!rsa_path.empty()) {
        FILE* file = std::fopen(rsa_path.c_str(), "r");
        RSA* rsa = file ? PEM_read_RSAPrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) {
            std::fclose(file);
        }
        if (rsa == nullptr) {
            throw std::runtime_error("cannot read an RSA private key from " + rsa_path);
        }
        keys.rsa = std::make_shared<vl::ssh::util::scoped_rsa_t>(rsa, vl::ssh::util::scoped_rsa_t::freeing);
    }
    if (!dsa_path.empty()) {
        FILE* file = std::fopen(dsa_path.c_str(), "r");
        DSA* dsa = file ? PEM_read_DSAPrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) {
            std::fclose(file);
        }
        if (dsa == nullptr) {
            throw std::runtime_error("cannot read a DSA private key from " + dsa_path);
        }
        keys.dsa = std::make_shared<vl::ssh::util::scoped_dsa_t>(dsa, vl::ssh::util::scoped_dsa_t::freeing);
    }
    return keys;
}

std::shared_ptr<algo_factory_server_t> make_server_factory(boost::asio::io_context& io,
                                                           const algorithm_choice_t& choice,
                                                           const server_host_keys_t& keys) {
    auto factory = std::make_shared<algo_factory_server_t>();
    add_common(*factory, choice);
    for (const auto& name : or_all(choice.kex, all_kex)) {
        kex_algo::server::add_dh_groupx_sha1(*factory, group_of(name));
    }
    namespace hostkey = vl::ssh::signature_capable_hostkey;
    const std::vector<std::string> present = [&] {
        std::vector<std::string> names;
        if (keys.rsa)
            names.push_back(vl::ssh::hostkey_names::ssh_rsa);
        if (keys.dsa)
            names.push_back(vl::ssh::hostkey_names::ssh_dss);
        return names;
    }();
    for (const auto& name : or_all(choice.hostkeys, present)) {
        // Each factory borrows the loaded key; the probe keeps it for its whole run.
        if (name == vl::ssh::hostkey_names::ssh_rsa && keys.rsa) {
            hostkey::add_ssh_rsa(*factory, io, vl::ssh::util::scoped_rsa_t(keys.rsa->get(), [k = keys.rsa](RSA*) {}));
        } else if (name == vl::ssh::hostkey_names::ssh_dss && keys.dsa) {
            hostkey::add_ssh_dss(*factory, io, vl::ssh::util::scoped_dsa_t(keys.dsa->get(), [k = keys.dsa](DSA*) {}));
        } else {
            throw std::runtime_error("no key for host-key algorithm " + name);
        }
    }
    return factory;
}
