#pragma once

#include "tn/discovery/discovery.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace vl {
class TarnDConfig;
}

namespace tn::discovery {
class own_endpoint_filter_t;
class responder_t;
}  // namespace tn::discovery

namespace tn::service {

// Owns UDP node discovery: the one discovery client of every "discover" uplink, the
// responder while this node listens for node links, and the filter that keeps a node from
// taking its own listener as its uplink.
class discovery_t : public util::service_t {
public:
    // Builds the client; opens nothing.
    discovery_t(boost::asio::io_context& io, const vl::TarnDConfig& config, node_acceptor_t& node_acceptor);
    // The responder first, then the filter, then the client (pending requests are dropped).
    ~discovery_t() override;

    // Follows discovery_responder_port and the node acceptor's listening state. Refuses a
    // port outside 1..65535, and a missing port while discovery is in use.
    void reload() override;

    // Keeps every endpoint but this node's own listener; it always asks the filter current
    // at the call, and keeps everything while the node does not listen.
    std::function<bool(const boost::asio::ip::tcp::endpoint&)> endpoint_filter();

    discovery::discovery_t& client() { return client_; }

private:
    std::uint16_t checked_port(bool listening) const;
    void stop_responding();
    void respond_for(std::uint16_t port, const boost::asio::ip::tcp::endpoint& listener);

    boost::asio::io_context& io_;
    const vl::TarnDConfig& config_;
    node_acceptor_t& node_acceptor_;
    discovery::discovery_t client_;
    std::unique_ptr<discovery::own_endpoint_filter_t> filter_;
    std::unique_ptr<discovery::responder_t> responder_;
    std::uint16_t responder_port_ = 0;
    boost::asio::ip::tcp::endpoint responder_endpoint_{boost::asio::ip::address_v4::any(), 0};
};

}  // namespace tn::service
