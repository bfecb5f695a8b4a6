#pragma once

#include "echo_client.hpp"
#include "echo_settings.hpp"
#include "echo_uplink.hpp"
#include "served_channel.hpp"
#include "tn/channel/channel_acceptor.hpp"
#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <list>
#include <memory>

namespace echo_node {

// The echo channel, built like a channel service of the daemon: it serves its channel type
// to downstream nodes through a channel acceptor on every link, and gets its uplink channels
// from the provider that the uplink provider factory builds from its uplink setting. Its
// local clients talk to it over a Unix socket. Everything is set up at the first reload,
// whose failure (an uplink setting that cannot be built, say) refuses the configuration.
class echo_service_t : public tn::util::service_t,
                       public tn::channel::channel_acceptor_t::delegate_t,
                       public tn::io::local_acceptor_t::delegate_t {
public:
    echo_service_t(boost::asio::io_context& io, echo_settings_t settings, tn::service::link_store_t& links,
                   tn::service::node_connector_t& connector, tn::dns::service_resolver_t& resolver,
                   const boost::optional<tn::dns::config_t>& dns_config, tn::service::discovery_t& discovery);
    // Clients and channels first, the acceptors after them.
    ~echo_service_t() override;

    void reload() override;

private:
    std::exception_ptr check_channel(tn::link::link_store_t::iterator link) override;
    void on_channel(tn::link::link_store_t::iterator link, std::unique_ptr<tn::io::message_stream_t> stream) override;
    void on_accept(tn::io::local_acceptor_t::socket_t client) override;

    boost::asio::io_context& io_;
    const echo_settings_t settings_;
    tn::service::link_store_t& links_;
    tn::service::node_connector_t& connector_;
    tn::dns::service_resolver_t& resolver_;
    const boost::optional<tn::dns::config_t>& dns_config_;
    tn::service::discovery_t& discovery_;
    bool started_ = false;
    std::unique_ptr<tn::channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<echo_uplink_t> uplink_;
    std::unique_ptr<tn::io::local_acceptor_t> local_acceptor_;
    std::list<std::unique_ptr<served_channel_t>> served_;
    std::list<std::unique_ptr<echo_client_t>> clients_;
};

}  // namespace echo_node
