#pragma once

#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/transport/algo_factory_side.hpp"
#include "vl/ssh/transport/server_keys.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace vl::ssh::transport {

// A server's factory: its host-key entries create the keys that sign the exchange hash.
class algo_factory_server_t : public algo_factory_side_t<signature_capable_hostkey_t> {};

// The common algorithms, both Diffie-Hellman groups (group 1 first) and one host key for each
// key present, in the order ssh-rsa, ssh-dss, x509v3-ssh-rsa, x509v3-gost2001. The signers
// complete on `io`.
std::unique_ptr<algo_factory_server_t> make_algo_factory_server(boost::asio::io_context& io, server_keys_t keys);

}  // namespace vl::ssh::transport
