#pragma once

#include "vl/ssh/userauth/client/auth_method.hpp"

namespace vl::ssh::userauth::client::auth_method {

// "none": succeeds where the server allows it; its failure lists the server's methods.
class none_t : public auth_method_t {
public:
    const std::string& name() const override;
    void write_request(delegate_t&, std::string&) override {}
    void packet_received(boost::asio::const_buffer payload) override;
};

}  // namespace vl::ssh::userauth::client::auth_method
