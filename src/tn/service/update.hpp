#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/service/uplink_setting.hpp"
#include "tn/util/service.hpp"
#include "uplink.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The update channel: local update clients (on `update_channel_socket_path`) and downstream
// nodes (over update channels) share update zones and file chunks, and the uplink carries
// what neither holds. While `update_channel` is on the service owns the listener, the channel
// acceptor, the local and the remote client set and the uplink; reloads rebind the listener
// only when its path changes (an empty path closes it) and replace the uplink's provider only
// when the uplink setting or the node's credentials change. Switching the channel off removes
// every client and destroys the parts.
class update_t : public util::service_t,
                 public io::local_acceptor_t::delegate_t,
                 public channel::channel_acceptor_t::delegate_t {
public:
    update_t(boost::asio::io_context& io, const vl::TarnDConfig& config, link_store_t& links,
             node_connector_t& connector, dns::service_resolver_t& resolver,
             const boost::optional<dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki, stat_hub_t& stats);
    // Destroys the parts without removing clients, counting them out or logging.
    ~update_t() override;

    // Throws when the configuration cannot be applied: a socket path over 103 bytes, a failed
    // bind, a `trusted_group` that names no group, an uplink setting that cannot be built.
    void reload() override;

private:
    void on_accept(io::local_acceptor_t::socket_t client) override;
    std::exception_ptr check_channel(link::link_store_t::iterator link) override;
    void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) override;

    void enable();
    void bind_listener(const std::string& path);
    void apply_uplink();
    void disable();
    void destroy_parts();

    boost::asio::io_context& io_;
    const vl::TarnDConfig& config_;
    link_store_t& links_;
    node_connector_t& connector_;
    dns::service_resolver_t& resolver_;
    const boost::optional<dns::config_t>& dns_config_;
    discovery_t& discovery_;
    pki_t& pki_;
    stat_hub_t& stats_;
    std::unique_ptr<io::local_acceptor_t> local_listener_;
    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<channel::update::clients_t> local_set_;
    std::unique_ptr<channel::update::clients_t> remote_set_;
    std::unique_ptr<channel::update::uplink_t> uplink_;
    std::uint32_t local_client_counter_ = 0;
    std::string bound_path_;
    applied_uplink_t applied_uplink_;
};

}  // namespace tn::service
