#include "vl/ssh/transport/algo_factory_client.hpp"

#include "vl/ssh/transport/common_algorithms.hpp"
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"

namespace vl::ssh::transport {

std::unique_ptr<algo_factory_client_t> make_algo_factory_client() {
    auto factory = std::make_unique<algo_factory_client_t>();
    add_common_algorithms(*factory);
    using kex_algo::client::dh_groupx_sha1_t;
    kex_algo::client::add_dh_groupx_sha1(*factory, dh_groupx_sha1_t::group_t::group1);
    kex_algo::client::add_dh_groupx_sha1(*factory, dh_groupx_sha1_t::group_t::group14);
    return factory;
}

}  // namespace vl::ssh::transport
