#include "tn/service/discovery.hpp"

#include "tarnd_config.pb.h"
#include "tn/discovery/network_interfaces.hpp"
#include "tn/discovery/own_endpoint_filter.hpp"
#include "tn/discovery/responder.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <string>

namespace tn::service {

namespace {

bool discovers(bool channel, const vl::Uplink& uplink) { return channel && uplink.has_discover(); }

bool discovery_uplink_used(const vl::TarnDConfig& config) {
    return discovers(config.update_channel(), config.update_uplink()) ||
           discovers(config.file_channel(), config.file_uplink()) ||
           discovers(config.engine_channel(), config.engine_uplink()) ||
           discovers(config.url_channel(), config.url_uplink());
}

}  // namespace

discovery_t::discovery_t(boost::asio::io_context& io, const vl::TarnDConfig& config, node_acceptor_t& node_acceptor)
    : io_(io),
      config_(config),
      node_acceptor_(node_acceptor),
      client_(io, discovery::get_broadcast_addresses, discovery::get_ipv6_interfaces, 0) {}

discovery_t::~discovery_t() {
    responder_.reset();
    filter_.reset();
}

void discovery_t::reload() {
    const auto listener = node_acceptor_.listening_endpoint();
    const std::uint16_t port = checked_port(listener.has_value());
    client_.set_port(port);
    if (!listener) {
        stop_responding();
        return;
    }
    if (responder_ && port == responder_port_ && *listener == responder_endpoint_) {
        return;
    }
    respond_for(port, *listener);
}

std::function<bool(const boost::asio::ip::tcp::endpoint&)> discovery_t::endpoint_filter() {
    return [this](const boost::asio::ip::tcp::endpoint& endpoint) { return !filter_ || (*filter_)(endpoint); };
}

// A port that does not fit in 16 bits would otherwise be cut to its low bits, and a
// missing one would bind a port the system picks and send every probe to port 0.
std::uint16_t discovery_t::checked_port(bool listening) const {
    if (config_.has_discovery_responder_port()) {
        const auto port = config_.discovery_responder_port();
        if (port < 1 || port > 65535) {
            throw std::runtime_error("discovery_responder_port " + std::to_string(port) +
                                     " is out of range: it must be 1 to 65535");
        }
        return static_cast<std::uint16_t>(port);
    }
    if (listening || config_.listen_address().has_socket() || discovery_uplink_used(config_)) {
        throw std::runtime_error(
            "discovery_responder_port is not set, but this node listens for node links or has a discover uplink");
    }
    return 0;
}

void discovery_t::stop_responding() {
    client_.set_filter(nullptr);
    filter_.reset();
    if (responder_) {
        responder_.reset();
        util::log_notice("Discovery responder: disabled");
    }
}

void discovery_t::respond_for(std::uint16_t port, const boost::asio::ip::tcp::endpoint& listener) {
    filter_ = std::make_unique<discovery::own_endpoint_filter_t>(listener, discovery::get_own_addresses);
    client_.set_filter(
        [filter = filter_.get()](const boost::asio::ip::tcp::endpoint& endpoint) { return (*filter)(endpoint); });
    // The previous responder lets go of its port before the new one binds it: whether a
    // second binding of one unicast UDP port is allowed differs between systems.
    responder_.reset();
    responder_ = std::make_unique<discovery::responder_t>(io_, port, listener);
    responder_port_ = port;
    responder_endpoint_ = listener;
    if (util::log_enabled(util::log_level_t::notice)) {
        util::log_notice("Discovery responder: listening at ", responder_->local_endpoint());
    }
}

}  // namespace tn::service
