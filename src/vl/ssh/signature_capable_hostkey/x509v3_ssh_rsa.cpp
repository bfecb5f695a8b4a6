#include "vl/ssh/signature_capable_hostkey/x509v3_ssh_rsa.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/signature_capable_hostkey/key_encoding.hpp"

namespace vl::ssh::signature_capable_hostkey {

x509v3_ssh_rsa_t::x509v3_ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key,
                                   const util::certificate_chain_t& chain)
    : signer_base_t(io, x509v3_public_blob(hostkey_names::x509v3_ssh_rsa, chain)), key_(std::move(key)) {}

const std::string& x509v3_ssh_rsa_t::name() const { return hostkey_names::x509v3_ssh_rsa; }

std::string x509v3_ssh_rsa_t::signature_blob(const std::string& data) {
    return signature_capable_hostkey::signature_blob(hostkey_names::ssh_rsa, rsa_sha1_signature(key_.get(), data));
}

}  // namespace vl::ssh::signature_capable_hostkey
