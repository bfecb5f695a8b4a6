#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/service/channel_switch.hpp"
#include "tn/service/local_endpoint.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/service.hpp"

#include <memory>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The update channel: local update clients (on `update_channel_socket_path`) and downstream
// nodes (over update channels) share update zones and file chunks, and the uplink carries
// what neither holds. While `update_channel` is on the service owns the local endpoint, the
// channel acceptor, the local and the remote client set and the uplink; reloads rebind the
// endpoint only when its path changes (an empty path closes it) and replace the uplink's
// provider only when the uplink setting or the node's credentials change. Switching the
// channel off removes every client and destroys the parts.
class update_t : public util::service_t,
                 public io::local_acceptor_t::delegate_t,
                 public channel::channel_acceptor_t::delegate_t,
                 private channel_switch_t::delegate_t {
public:
    update_t(const node_network_t& network, const vl::TarnDConfig& config, stat_hub_t& stats);
    // Destroys the parts without removing clients, counting them out or logging.
    ~update_t() override;

    // Throws when the configuration cannot be applied: a socket path over 103 bytes, a failed
    // bind, a `trusted_group` that names no group, an uplink setting that cannot be built.
    void reload() override;

private:
    void on_accept(io::local_acceptor_t::socket_t client) override;
    std::exception_ptr check_channel(link::link_store_t::iterator link) override;
    void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) override;

    void build_parts() override;
    void apply_settings() override;
    void drop_parts() override;
    void destroy_parts();

    const vl::TarnDConfig& config_;
    stat_hub_t& stats_;
    channel_switch_t channel_;
    std::unique_ptr<local_endpoint_t> local_endpoint_;
    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<channel::update::clients_t> local_set_;
    std::unique_ptr<channel::update::clients_t> remote_set_;
    std::unique_ptr<channel::update::uplink_t> uplink_;
};

}  // namespace tn::service
