#pragma once

#include "vl/ssh/connection/connection.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

// Two ends of one SSH connection over loopback TCP, both our library: the transports are made
// by the transport-layer creator (ssh-rsa host key, any key trusted), and the connection
// layer runs over them at once, without user authentication.
struct ssh_pair_t {
    std::unique_ptr<vl::ssh::connection::connection_t> client;
    std::unique_ptr<vl::ssh::connection::connection_t> server;
};

ssh_pair_t make_ssh_pair(boost::asio::io_context& io);
