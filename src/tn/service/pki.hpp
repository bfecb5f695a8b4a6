#pragma once

#include "tn/pki/x509/private_key.hpp"
#include "tn/util/service.hpp"
#include "vl/ssh/util/gost_engine.hpp"

#include <memory>
#include <vector>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The node's credentials: an RSA key, a GOST R 34.10-2001 key with its certificate chain, and
// the CA certificates that peers' certificates are checked against. They are read from the
// configured PEM files on every reload; the last set read stays until a reload reads a
// different one. The GOST engine stays loaded while the service lives.
class pki_t : public util::service_t {
public:
    using key_t = std::shared_ptr<pki::x509::private_key_t>;

    explicit pki_t(const vl::TarnDConfig& config);

    // Reads the four files anew. A file that is missing leaves its credential empty; one that
    // exists but cannot be used (unreadable, too large, not a key of the expected type, a
    // certificate chain that does not parse or does not belong to the GOST key) is logged as
    // an error and leaves its credential empty too, so no later key exchange trips over it.
    void reload() override;

    const key_t& rsa_key() const { return rsa_key_; }
    const key_t& gost_key() const { return gost_key_; }
    const std::vector<char>& certificate() const { return certificate_; }
    const std::vector<char>& ca() const { return ca_; }

    // True when a CA file is configured but its certificates cannot be used (missing,
    // unreadable, too large, malformed or without any certificate). The node must then trust
    // no uplink rather than fall back to accepting any host key.
    bool ca_unusable() const { return ca_unusable_; }

    // Whether the last reload found credentials different from those held before it.
    bool changed() const { return changed_; }

private:
    const vl::TarnDConfig& config_;
    vl::ssh::util::gost_engine_t gost_engine_;
    key_t rsa_key_;
    key_t gost_key_;
    std::vector<char> certificate_;
    std::vector<char> ca_;
    bool ca_unusable_ = false;
    bool changed_ = false;
};

}  // namespace tn::service
