#include "vl/ssh/transport/mac/registration.hpp"

namespace vl::ssh::transport::mac {

namespace {

constexpr std::size_t hmac_sha1_key_length = 20;

}  // namespace

void add_hmac_sha1(algo_factory_impl_t& factory, hmac_sha1_t::digest_size_t digest_size) {
    const char* name = digest_size == hmac_sha1_t::digest_size_t::full ? "hmac-sha1" : "hmac-sha1-96";
    factory.add_mac_algo(name, hmac_sha1_key_length,
                         [digest_size](std::string key) { return std::make_unique<hmac_sha1_t>(digest_size, key); });
}

}  // namespace vl::ssh::transport::mac
