#pragma once

#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/util/certificate_loader.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <boost/asio/io_context.hpp>

// Host keys of a server factory. Every signer made by a registration borrows the one key of
// that registration, which lives as long as the registration or any signer made from it.
namespace vl::ssh::signature_capable_hostkey {

void add_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key);
void add_ssh_dss(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_dsa_t key);
void add_x509v3_ssh_rsa(transport::algo_factory_server_t& factory, boost::asio::io_context& io, util::scoped_rsa_t key,
                        const util::certificate_chain_t& chain);
void add_x509v3_gost2001(transport::algo_factory_server_t& factory, boost::asio::io_context& io,
                         util::scoped_evp_pkey_t key, const util::certificate_chain_t& chain);

}  // namespace vl::ssh::signature_capable_hostkey
