#pragma once

#include "vl/ssh/transport/algo_factory_impl.hpp"

namespace vl::ssh::transport {

// The key-exchange and host-key registries of one side. HostKey is what that side's host-key
// entries create: a verifier of the server's key on a client, the signing key on a server.
template <typename HostKey>
class algo_factory_side_t : public algo_factory_impl_t {
public:
    using hostkey_creator_t = std::function<std::unique_ptr<HostKey>()>;
    using kex_creator_t = std::function<std::unique_ptr<kex_algo_t>(std::unique_ptr<HostKey>)>;

    void add_kex_algo(const std::string& name, kex_creator_t creator) { kex_.add({name, std::move(creator)}); }
    void add_hostkey_algo(const std::string& name, hostkey_creator_t creator) {
        hostkeys_.add({name, std::move(creator)});
    }

    std::vector<std::string> kex_algorithms() const override { return kex_.names(); }
    std::vector<std::string> hostkey_algorithms() const override { return hostkeys_.names(); }
    bool supports(const std::string& kex, const std::string& hostkey) const override {
        return kex_.contains(kex) && hostkeys_.contains(hostkey);
    }
    std::unique_ptr<kex_algo_t> create_kex_algo(const std::string& kex, const std::string& hostkey) override {
        return kex_.find(kex).creator(hostkeys_.find(hostkey).creator());
    }

private:
    struct kex_entry_t {
        std::string name;
        kex_creator_t creator;
    };
    struct hostkey_entry_t {
        std::string name;
        hostkey_creator_t creator;
    };

    algo_registry_t<kex_entry_t> kex_;
    algo_registry_t<hostkey_entry_t> hostkeys_;
};

}  // namespace vl::ssh::transport
