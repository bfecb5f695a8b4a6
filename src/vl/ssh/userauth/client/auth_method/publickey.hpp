#pragma once

#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/userauth/client/auth_method.hpp"

#include <memory>

namespace vl::ssh::userauth::client::auth_method {

// "publickey": asks whether the server takes the key, and signs the request once it does.
class publickey_t : public auth_method_t {
public:
    explicit publickey_t(std::unique_ptr<signature_capable_hostkey_t> signer) : signer_(std::move(signer)) {}

    const std::string& name() const override;
    void write_request(delegate_t& delegate, std::string& payload) override;
    void packet_received(boost::asio::const_buffer payload) override;

private:
    void signed_request(const exception_t* error, std::string signature);

    std::unique_ptr<signature_capable_hostkey_t> signer_;
    delegate_t* delegate_ = nullptr;
};

}  // namespace vl::ssh::userauth::client::auth_method
