#include "tn/service/node_acceptor.hpp"

#include "cf/error.hpp"
#include "tarnd_config.pb.h"
#include "tn/service/node_credentials.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

namespace tn::service {

namespace {

std::optional<boost::asio::ip::tcp::endpoint> configured_endpoint(const vl::TarnDConfig& config) {
    if (!config.listen_address().has_socket()) {
        return std::nullopt;
    }
    const vl::IPSocket& socket = config.listen_address().socket();
    const boost::system::error_code invalid = cf_make_error_code(vl::EC_INVALID_ARGUMENT);
    if (socket.address().empty() || socket.port() == 0) {
        throw boost::system::system_error(invalid, "tcp endpoint cast");
    }
    if (socket.port() > 65535) {
        throw boost::system::system_error(
            invalid, "listen_address: port " + std::to_string(socket.port()) + " is outside 1..65535");
    }
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(socket.address()),
                                          static_cast<unsigned short>(socket.port()));
}

}  // namespace

node_acceptor_t::node_acceptor_t(boost::asio::io_context& io, const vl::TarnDConfig& config, pki_t& pki,
                                 link_store_t& links)
    : io_(io), config_(config), pki_(pki), links_(links) {}

std::optional<boost::asio::ip::tcp::endpoint> node_acceptor_t::listening_endpoint() const {
    if (!acceptor_) {
        return std::nullopt;
    }
    return acceptor_->local_endpoint();
}

void node_acceptor_t::reload() {
    const std::optional<boost::asio::ip::tcp::endpoint> endpoint = configured_endpoint(config_);
    if (acceptor_) {
        if (endpoint && *endpoint == listen_endpoint_) {
            util::log_debug("Node acceptor: listen endpoint unchanged");
            *credentials_ = make_server_credentials(pki_, links_);
            return;
        }
        util::log_debug("Node acceptor: listen endpoint changed");
        acceptor_.reset();
    }
    if (!endpoint) {
        util::log_notice("Node acceptor: no listen endpoint configured, will not accept clients");
        credentials_->reset();
        return;
    }
    *credentials_ = make_server_credentials(pki_, links_);
    acceptor_ = std::make_unique<link::node_acceptor_t>(
        io_, [credentials = credentials_] { return *credentials; }, links_.store(), *endpoint);
    listen_endpoint_ = *endpoint;
    util::log_notice("Node acceptor: listening at ", listen_endpoint_);
}

}  // namespace tn::service
