#include "vl/ssh/signature_capable_hostkey/ssh_dss.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/signature_capable_hostkey/key_encoding.hpp"

namespace vl::ssh::signature_capable_hostkey {

ssh_dss_t::ssh_dss_t(boost::asio::io_context& io, util::scoped_dsa_t key)
    : signer_base_t(io, ssh_dss_public_blob(key.get())), key_(std::move(key)) {}

const std::string& ssh_dss_t::name() const { return hostkey_names::ssh_dss; }

std::string ssh_dss_t::signature_blob(const std::string& data) {
    return signature_capable_hostkey::signature_blob(hostkey_names::ssh_dss, dss_signature(key_.get(), data));
}

}  // namespace vl::ssh::signature_capable_hostkey
