#include "vl/ssh/signature_capable_hostkey/x509v3_gost2001.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/signature_capable_hostkey/key_encoding.hpp"

namespace vl::ssh::signature_capable_hostkey {

x509v3_gost2001_t::x509v3_gost2001_t(boost::asio::io_context& io, util::scoped_evp_pkey_t key,
                                     const util::certificate_chain_t& chain)
    : signer_base_t(io, x509v3_public_blob(hostkey_names::x509v3_gost2001, chain)), key_(std::move(key)) {}

const std::string& x509v3_gost2001_t::name() const { return hostkey_names::x509v3_gost2001; }

std::string x509v3_gost2001_t::signature_blob(const std::string& data) {
    return signature_capable_hostkey::signature_blob(hostkey_names::gost2001_signature,
                                                     gost_signature(key_.get(), data));
}

}  // namespace vl::ssh::signature_capable_hostkey
