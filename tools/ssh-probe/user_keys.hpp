#pragma once

#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

// A client's "ssh-rsa" user key from an unencrypted PEM file; throws std::runtime_error.
std::unique_ptr<vl::ssh::signature_capable_hostkey_t> load_user_key(boost::asio::io_context& io,
                                                                    const std::string& path);

// The "ssh-rsa" keys of an OpenSSH authorized_keys file as a server's public-key algorithms:
// a signed request is trusted when its key is one of them.
std::unique_ptr<vl::ssh::userauth::server::auth_method::publickey::algo_factory_t> load_authorized_keys(
    const std::string& path);
