#pragma once

#include <string>

namespace vl::ssh::userauth::server {

// The triple of one SSH_MSG_USERAUTH_REQUEST.
struct auth_context_t {
    std::string user;
    std::string service;
    std::string method;

    bool operator==(const auth_context_t&) const = default;
};

}  // namespace vl::ssh::userauth::server
