#pragma once

#include "support/rsa_key.hpp"

#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

// Algorithm-factory makers for the two ends of a test link with one RSA host key.

// A client's maker: "ssh-rsa" host keys, every key trusted.
inline vl::ssh::transport::transport_layer_creator_t::factory_maker_t trusting_client_factories() {
    return [] {
        std::shared_ptr<vl::ssh::transport::algo_factory_client_t> factory =
            vl::ssh::transport::make_algo_factory_client();
        factory->add_hostkey_algo("ssh-rsa", [] {
            return std::make_unique<vl::ssh::hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<trust_any_t>());
        });
        return factory;
    };
}

// A server's maker signing with `key`; each factory borrows the key, which the maker keeps alive.
inline vl::ssh::transport::transport_layer_creator_t::factory_maker_t rsa_server_factories(
    boost::asio::io_context& io, std::shared_ptr<vl::ssh::util::scoped_rsa_t> key) {
    return [&io, key] {
        vl::ssh::transport::server_keys_t keys;
        keys.set_ssh_rsa(vl::ssh::util::scoped_rsa_t(key->get(), [key](RSA*) {}));
        return std::shared_ptr<vl::ssh::transport::algo_factory_t>(
            vl::ssh::transport::make_algo_factory_server(io, std::move(keys)));
    };
}
