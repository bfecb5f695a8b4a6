#pragma once

#include "tn/link/node_id.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "vl/ssh/userauth/client/auth_method.hpp"
#include "vl/ssh/userauth/server/auth_method.hpp"

#include <boost/asio/io_context.hpp>

#include <string>

namespace tn::link {

// The node-id exchange, server end: a request of the node user with a non-zero id is
// accepted; the reply, message 60 with this node's id, goes out just before the success.
class server_id_exchange_t : public vl::ssh::userauth::server::auth_method_t, private util::callback_wrapper_t {
public:
    // The announced id is written to `peer_id` when the request is accepted.
    server_id_exchange_t(boost::asio::io_context& io, node_id_t own_id, node_id_t* peer_id)
        : io_(io), own_id_(own_id), peer_id_(peer_id) {}

    void handle_request(delegate_t& delegate, boost::asio::const_buffer data) override;
    void packet_received(boost::asio::const_buffer data) override;

private:
    boost::asio::io_context& io_;
    node_id_t own_id_;
    node_id_t* peer_id_;
    delegate_t* delegate_ = nullptr;
};

// The node-id exchange, client end: announces this node's id and takes the server's from its
// reply; the server's success that follows ends the attempt.
class client_id_exchange_t : public vl::ssh::userauth::client::auth_method_t {
public:
    client_id_exchange_t(node_id_t own_id, node_id_t* peer_id) : own_id_(own_id), peer_id_(peer_id) {}

    const std::string& name() const override;
    void write_request(delegate_t& delegate, std::string& payload) override;
    void packet_received(boost::asio::const_buffer payload) override;

private:
    node_id_t own_id_;
    node_id_t* peer_id_;
    delegate_t* delegate_ = nullptr;
};

}  // namespace tn::link
