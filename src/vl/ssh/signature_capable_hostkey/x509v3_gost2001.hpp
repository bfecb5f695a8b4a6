#pragma once

#include "vl/ssh/signature_capable_hostkey/signer_base.hpp"
#include "vl/ssh/util/certificate_loader.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

namespace vl::ssh::signature_capable_hostkey {

// "x509v3-gost2001@" VENDOR_DOMAIN: a GOST R 34.10-2001 key with its certificate chain; signs
// as "gost2001@" VENDOR_DOMAIN through the GOST engine.
class x509v3_gost2001_t : public signer_base_t<x509v3_gost2001_t> {
public:
    x509v3_gost2001_t(boost::asio::io_context& io, util::scoped_evp_pkey_t key, const util::certificate_chain_t& chain);
    const std::string& name() const override;

private:
    std::string signature_blob(const std::string& data) override;

    util::scoped_evp_pkey_t key_;
};

}  // namespace vl::ssh::signature_capable_hostkey
