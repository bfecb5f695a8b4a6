#pragma once

#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

// The algorithm lists a probe offers; an empty list means the library's full list.
struct algorithm_choice_t {
    std::vector<std::string> kex;
    std::vector<std::string> hostkeys;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
};

// Splits "a,b,c"; an empty text gives an empty list.
std::vector<std::string> split_list(const std::string& text);

// A client factory offering the chosen lists, in their order; it accepts any ssh-rsa host
// key: a probe checks algorithms, not identities.
std::shared_ptr<vl::ssh::transport::algo_factory_client_t> make_client_factory(const algorithm_choice_t& choice);

struct server_host_keys_t {
    std::shared_ptr<vl::ssh::util::scoped_rsa_t> rsa;
    std::shared_ptr<vl::ssh::util::scoped_dsa_t> dsa;
};

// Reads unencrypted PEM private keys; throws std::runtime_error naming the file.
server_host_keys_t load_host_keys(const std::string& rsa_path, const std::string& dsa_path);

std::shared_ptr<vl::ssh::transport::algo_factory_server_t> make_server_factory(boost::asio::io_context& io,
                                                                               const algorithm_choice_t& choice,
                                                                               const server_host_keys_t& keys);
