/*
 * Loads RSA keys for both ends of a public-key login. The client side turns a PEM private key into
 * an object that can sign. The server side parses the authorized keys once into a shared list,
 * then registers a verifier factory; each verifier it makes asks a trust object whether the
 * offered key is in that list. Later edits to the file have no effect on a list already loaded.
 */
#include "user_keys.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_rsa.hpp"
#include "vl/ssh/util/in_payload.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using namespace vl::ssh;

// The field order matters: the loader fills this by brace initialisation with e first, as the key
// blob stores it.
struct rsa_public_t {
    util::scoped_bignum_t e;
    util::scoped_bignum_t n;
};

std::string base64_decode(const std::string& text) {
    std::string bytes(boost::beast::detail::base64::decoded_size(text.size()), '\0');
    const auto [written, read] = boost::beast::detail::base64::decode(bytes.data(), text.data(), text.size());
    if (read != text.size()) {
        throw std::runtime_error("bad base64 in an authorized key");
    }
    bytes.resize(written);
    return bytes;
}

class authorized_keys_trust_t : public hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    explicit authorized_keys_trust_t(std::shared_ptr<const std::vector<rsa_public_t>> keys) : keys_(std::move(keys)) {}

    // The handler runs before this returns, exactly once. A key that is not listed is an answer of
    // false with a null error, not a failure, and an empty list refuses every key.
    void check(const util::scoped_rsa_t& key, hostkey_signature_verifier::verify_handler_t handler) override {
        const BIGNUM* n = nullptr;
        const BIGNUM* e = nullptr;
        // n and e are borrowed from the key and must not be freed here.
        RSA_get0_key(key.get(), &n, &e, nullptr);
        for (const auto& allowed : *keys_) {
            if (BN_cmp(allowed.n.get(), n) == 0 && BN_cmp(allowed.e.get(), e) == 0) {
                handler(nullptr, true);
                return;
            }
        }
        handler(nullptr, false);
    }

private:
    std::shared_ptr<const std::vector<rsa_public_t>> keys_;
};

}  // namespace

std::unique_ptr<signature_capable_hostkey_t> load_user_key(boost::asio::io_context& io, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    RSA* rsa = file ? PEM_read_RSAPrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
        // Closed before the null check so that the throw below cannot leak the file. A failed open
        // and a failed parse both arrive there as a null key.
        std::fclose(file);
    }
    if (rsa == nullptr) {
        throw std::runtime_error("cannot read an RSA private key from " + path);
    }
    return std::make_unique<signature_capable_hostkey::ssh_rsa_t>(io,
                                                                  util::scoped_rsa_t(rsa, util::scoped_rsa_t::freeing));
}

std::unique_ptr<userauth::server::auth_method::publickey::algo_factory_t> load_authorized_keys(
    const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    auto keys = std::make_shared<std::vector<rsa_public_t>>();
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string type, data;
        // Only the first two fields count, so blank lines, comments, other key types and lines
        // that start with options are passed over.
        if (!(fields >> type >> data) || type != hostkey_names::ssh_rsa) {
            continue;
        }
        const std::string blob = base64_decode(data);
        util::in_payload_t in(blob.data(), blob.size());
        // The blob repeats the type name ahead of the numbers; this read only moves past it.
        in.read_string();
        // Braces evaluate left to right, which guarantees that e is read before n.
        rsa_public_t key{in.read_mpint(), in.read_mpint()};
        keys->push_back(std::move(key));
    }
    auto algorithms = std::make_unique<userauth::server::auth_method::publickey::algo_factory_impl_t>();
    std::shared_ptr<const std::vector<rsa_public_t>> shared = keys;
    // The lambda holds its own reference to the list, so it stays alive for as long as the factory
    // or a verifier needs it.
    algorithms->add_algo(hostkey_names::ssh_rsa, [shared](const std::string&, const std::string&) {
        return std::make_unique<hostkey_signature_verifier::ssh_rsa_t>(
            std::make_unique<authorized_keys_trust_t>(shared));
    });
    return algorithms;
}
