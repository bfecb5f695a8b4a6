#pragma once

#include "vl/ssh/signature_capable_hostkey/signer_base.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

namespace vl::ssh::signature_capable_hostkey {

// "ssh-dss": DSA over SHA-1, r and s of 20 bytes each (RFC 4253 section 6.6).
class ssh_dss_t : public signer_base_t<ssh_dss_t> {
public:
    ssh_dss_t(boost::asio::io_context& io, util::scoped_dsa_t key);
    const std::string& name() const override;

private:
    std::string signature_blob(const std::string& data) override;

    util::scoped_dsa_t key_;
};

}  // namespace vl::ssh::signature_capable_hostkey
