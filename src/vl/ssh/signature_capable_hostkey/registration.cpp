#include "vl/ssh/signature_capable_hostkey/registration.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_dss.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_rsa.hpp"
#include "vl/ssh/signature_capable_hostkey/x509v3_gost2001.hpp"
#include "vl/ssh/signature_capable_hostkey/x509v3_ssh_rsa.hpp"

#include <memory>

namespace vl::ssh::signature_capable_hostkey {

namespace {

// A handle on the shared key that frees nothing but keeps the key's owner alive.
template <typename T>
util::scoped_handle_t<T> borrow(const std::shared_ptr<util::scoped_handle_t<T>>& owner) {
    return util::scoped_handle_t<T>(owner->get(), [owner](T*) {});
}

}  // namespace

void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key) {
    auto owner = std::make_shared<util::scoped_rsa_t>(std::move(key));
    factory.add_hostkey_algo(hostkey_names::ssh_rsa,
                             [&io, owner] { return std::make_unique<ssh_rsa_t>(io, borrow(owner)); });
}

void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_dsa_t key) {
    auto owner = std::make_shared<util::scoped_dsa_t>(std::move(key));
    factory.add_hostkey_algo(hostkey_names::ssh_dss,
                             [&io, owner] { return std::make_unique<ssh_dss_t>(io, borrow(owner)); });
}

void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key,
                        const util::certificate_chain_t& chain) {
    auto owner = std::make_shared<util::scoped_rsa_t>(std::move(key));
    factory.add_hostkey_algo(hostkey_names::x509v3_ssh_rsa, [&io, owner, chain] {
        return std::make_unique<x509v3_ssh_rsa_t>(io, borrow(owner), chain);
    });
}

void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         util::scoped_evp_pkey_t key, const util::certificate_chain_t& chain) {
    auto owner = std::make_shared<util::scoped_evp_pkey_t>(std::move(key));
    factory.add_hostkey_algo(hostkey_names::x509v3_gost2001, [&io, owner, chain] {
        return std::make_unique<x509v3_gost2001_t>(io, borrow(owner), chain);
    });
}

}  // namespace vl::ssh::signature_capable_hostkey
