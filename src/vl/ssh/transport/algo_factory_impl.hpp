#pragma once

#include "vl/ssh/transport/algo_factory.hpp"
#include "vl/ssh/transport/algo_registry.hpp"

#include <cstddef>
#include <functional>

namespace vl::ssh::transport {

// The encryption, MAC and compression registries that both sides share.
class algo_factory_impl_t : public algo_factory_t {
public:
    using in_cipher_constructor_t = std::function<std::unique_ptr<in_cipher_t>(std::string key, std::string iv)>;
    using out_cipher_constructor_t = std::function<std::unique_ptr<out_cipher_t>(std::string key, std::string iv)>;
    using mac_constructor_t = std::function<std::unique_ptr<mac_t>(std::string key)>;

    void add_encryption_algo(const std::string& name, std::size_t key_length, std::size_t iv_length,
                             in_cipher_constructor_t in_constructor, out_cipher_constructor_t out_constructor);
    void add_mac_algo(const std::string& name, std::size_t key_length, mac_constructor_t constructor);
    void add_compression_algo(const std::string& name, in_compressor_creator_t in_creator,
                              out_compressor_creator_t out_creator);

    void begin_kex() override {}
    std::vector<std::string> encryption_algorithms() const override { return encryption_.names(); }
    std::vector<std::string> mac_algorithms() const override { return macs_.names(); }
    std::vector<std::string> compression_algorithms() const override { return compression_.names(); }
    in_cipher_creator_t in_cipher_creator(const std::string& name) const override;
    out_cipher_creator_t out_cipher_creator(const std::string& name) const override;
    mac_creator_t mac_creator(const std::string& name) const override;
    std::unique_ptr<in_compressor_t> create_in_compressor(const std::string& name) const override;
    std::unique_ptr<out_compressor_t> create_out_compressor(const std::string& name) const override;
    void end_kex() override {}

private:
    struct encryption_entry_t {
        std::string name;
        in_cipher_creator_t in_creator;
        out_cipher_creator_t out_creator;
    };
    struct mac_entry_t {
        std::string name;
        mac_creator_t creator;
    };
    struct compression_entry_t {
        std::string name;
        in_compressor_creator_t in_creator;
        out_compressor_creator_t out_creator;
    };

    algo_registry_t<encryption_entry_t> encryption_;
    algo_registry_t<mac_entry_t> macs_;
    algo_registry_t<compression_entry_t> compression_;
};

}  // namespace vl::ssh::transport
