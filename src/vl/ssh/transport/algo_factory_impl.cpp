#include "vl/ssh/transport/algo_factory_impl.hpp"

namespace vl::ssh::transport {

void algo_factory_impl_t::add_encryption_algo(const std::string& name, std::size_t key_length, std::size_t iv_length,
                                              in_cipher_constructor_t in_constructor,
                                              out_cipher_constructor_t out_constructor) {
    encryption_.add({name,
                     [=](const key_derivation_t& key, const key_derivation_t& iv) {
                         return in_constructor(key(key_length), iv(iv_length));
                     },
                     [=](const key_derivation_t& key, const key_derivation_t& iv) {
                         return out_constructor(key(key_length), iv(iv_length));
                     }});
}

void algo_factory_impl_t::add_mac_algo(const std::string& name, std::size_t key_length, mac_constructor_t constructor) {
    macs_.add({name, [=](const key_derivation_t& key) { return constructor(key(key_length)); }});
}

void algo_factory_impl_t::add_compression_algo(const std::string& name, in_compressor_creator_t in_creator,
                                               out_compressor_creator_t out_creator) {
    compression_.add({name, std::move(in_creator), std::move(out_creator)});
}

in_cipher_creator_t algo_factory_impl_t::in_cipher_creator(const std::string& name) const {
    return encryption_.find(name).in_creator;
}

out_cipher_creator_t algo_factory_impl_t::out_cipher_creator(const std::string& name) const {
    return encryption_.find(name).out_creator;
}

mac_creator_t algo_factory_impl_t::mac_creator(const std::string& name) const { return macs_.find(name).creator; }

std::unique_ptr<in_compressor_t> algo_factory_impl_t::create_in_compressor(const std::string& name) const {
    return compression_.find(name).in_creator();
}

std::unique_ptr<out_compressor_t> algo_factory_impl_t::create_out_compressor(const std::string& name) const {
    return compression_.find(name).out_creator();
}

}  // namespace vl::ssh::transport
