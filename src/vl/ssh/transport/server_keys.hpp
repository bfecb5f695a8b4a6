#pragma once

#include "vl/ssh/util/certificate_loader.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <optional>
#include <utility>

namespace vl::ssh::transport {

// The host keys handed to the server factory builder; each may be absent.
class server_keys_t {
public:
    struct certified_rsa_t {
        util::scoped_rsa_t key;
        util::certificate_chain_t chain;
    };
    struct certified_gost2001_t {
        util::scoped_evp_pkey_t key;
        util::certificate_chain_t chain;
    };

    std::optional<util::scoped_rsa_t>& ssh_rsa() { return ssh_rsa_; }
    std::optional<util::scoped_dsa_t>& ssh_dss() { return ssh_dss_; }
    std::optional<certified_rsa_t>& x509v3_ssh_rsa() { return x509v3_ssh_rsa_; }
    std::optional<certified_gost2001_t>& x509v3_gost2001() { return x509v3_gost2001_; }

    void set_ssh_rsa(util::scoped_rsa_t key) { ssh_rsa_ = std::move(key); }
    void set_ssh_dss(util::scoped_dsa_t key) { ssh_dss_ = std::move(key); }
    void set_x509v3_ssh_rsa(util::scoped_rsa_t key, util::certificate_chain_t chain) {
        x509v3_ssh_rsa_ = certified_rsa_t{std::move(key), std::move(chain)};
    }
    void set_x509v3_gost2001(util::scoped_evp_pkey_t key, util::certificate_chain_t chain) {
        x509v3_gost2001_ = certified_gost2001_t{std::move(key), std::move(chain)};
    }

private:
    std::optional<util::scoped_rsa_t> ssh_rsa_;
    std::optional<util::scoped_dsa_t> ssh_dss_;
    std::optional<certified_rsa_t> x509v3_ssh_rsa_;
    std::optional<certified_gost2001_t> x509v3_gost2001_;
};

}  // namespace vl::ssh::transport
