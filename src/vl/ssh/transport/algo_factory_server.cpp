#include "vl/ssh/transport/algo_factory_server.hpp"

#include "vl/ssh/signature_capable_hostkey/registration.hpp"
#include "vl/ssh/transport/common_algorithms.hpp"
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"

namespace vl::ssh::transport {

std::unique_ptr<algo_factory_server_t> make_algo_factory_server(boost::asio::io_context& io, server_keys_t keys) {
    auto factory = std::make_unique<algo_factory_server_t>();
    add_common_algorithms(*factory);
    using kex_algo::server::dh_groupx_sha1_t;
    kex_algo::server::add_dh_groupx_sha1(*factory, dh_groupx_sha1_t::group_t::group1);
    kex_algo::server::add_dh_groupx_sha1(*factory, dh_groupx_sha1_t::group_t::group14);
    namespace hostkey = signature_capable_hostkey;
    if (keys.ssh_rsa()) {
        hostkey::add_ssh_rsa(*factory, io, std::move(*keys.ssh_rsa()));
    }
    if (keys.ssh_dss()) {
        hostkey::add_ssh_dss(*factory, io, std::move(*keys.ssh_dss()));
    }
    if (auto& certified = keys.x509v3_ssh_rsa()) {
        hostkey::add_x509v3_ssh_rsa(*factory, io, std::move(certified->key), certified->chain);
    }
    if (auto& certified = keys.x509v3_gost2001()) {
        hostkey::add_x509v3_gost2001(*factory, io, std::move(certified->key), certified->chain);
    }
    return factory;
}

}  // namespace vl::ssh::transport
