#include "vl/ssh/signature_capable_hostkey/ssh_rsa.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/signature_capable_hostkey/key_encoding.hpp"

namespace vl::ssh::signature_capable_hostkey {

ssh_rsa_t::ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key)
    : signer_base_t(io, ssh_rsa_public_blob(key.get())), key_(std::move(key)) {}

const std::string& ssh_rsa_t::name() const { return hostkey_names::ssh_rsa; }

std::string ssh_rsa_t::signature_blob(const std::string& data) {
    return signature_capable_hostkey::signature_blob(hostkey_names::ssh_rsa, rsa_sha1_signature(key_.get(), data));
}

}  // namespace vl::ssh::signature_capable_hostkey
