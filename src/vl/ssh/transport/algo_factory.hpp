#pragma once

#include "vl/ssh/transport/algo_creators.hpp"
#include "vl/ssh/transport/kex_algo.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vl::ssh::transport {

// What one side offers, in order of preference, and the creators of the negotiated objects.
// The key exchange only asks for names taken from the factory's own lists.
class algo_factory_t {
public:
    virtual ~algo_factory_t() = default;

    virtual void begin_kex() = 0;
    virtual std::vector<std::string> kex_algorithms() const = 0;
    // True when both names are registered in this factory.
    virtual bool supports(const std::string& kex, const std::string& hostkey) const = 0;
    virtual std::vector<std::string> hostkey_algorithms() const = 0;
    virtual std::vector<std::string> encryption_algorithms() const = 0;
    virtual std::vector<std::string> mac_algorithms() const = 0;
    virtual std::vector<std::string> compression_algorithms() const = 0;
    // The method, owning the host-key object of this side (a verifier on a client, the
    // signing key on a server).
    virtual std::unique_ptr<kex_algo_t> create_kex_algo(const std::string& kex, const std::string& hostkey) = 0;
    virtual in_cipher_creator_t in_cipher_creator(const std::string& name) const = 0;
    virtual out_cipher_creator_t out_cipher_creator(const std::string& name) const = 0;
    virtual mac_creator_t mac_creator(const std::string& name) const = 0;
    virtual std::unique_ptr<in_compressor_t> create_in_compressor(const std::string& name) const = 0;
    virtual std::unique_ptr<out_compressor_t> create_out_compressor(const std::string& name) const = 0;
    virtual void end_kex() = 0;
};

}  // namespace vl::ssh::transport
