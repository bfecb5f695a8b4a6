#pragma once

#include "vl/ssh/signature_capable_hostkey/signer_base.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

namespace vl::ssh::signature_capable_hostkey {

// "ssh-rsa": RSASSA-PKCS1-v1_5 with SHA-1 (RFC 4253 section 6.6).
class ssh_rsa_t : public signer_base_t<ssh_rsa_t> {
public:
    ssh_rsa_t(boost::asio::io_context& io, util::scoped_rsa_t key);
    const std::string& name() const override;

private:
    std::string signature_blob(const std::string& data) override;

    util::scoped_rsa_t key_;
};

}  // namespace vl::ssh::signature_capable_hostkey
