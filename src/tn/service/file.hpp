#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/file/assistant.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/channel/file/remote_scanner.hpp"
#include "tn/channel/file/uplink.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/netcheck/netcheck.hpp"
#include "tn/service/channel_switch.hpp"
#include "tn/service/file/scanner.hpp"
#include "tn/service/local_endpoint.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/service.hpp"

#include <memory>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The file channel: verdicts on files by SHA-1 for local clients (on
// `file_channel_socket_path`) and downstream nodes (over file channels), judged by the
// network-check daemon from the content the asking client provides piece by piece. While
// `file_channel` is on the service owns the local endpoint, the channel acceptor, the serving
// clients and the uplink objects; reloads rebind the endpoint only when its path changes
// (an emptied path closes it) and replace the uplink's provider only when the uplink setting
// or the node's credentials change. Switching the channel off counts every client out.
class file_t : public util::service_t,
               public io::local_acceptor_t::delegate_t,
               public channel::channel_acceptor_t::delegate_t,
               private channel_switch_t::delegate_t {
public:
    file_t(const node_network_t& network, const vl::TarnDConfig& config, netcheck::netcheck_t& netcheck,
           stat_hub_t& stats);
    // Destroys the parts without counting the clients out; every scan still running is
    // cancelled.
    ~file_t() override;

    // Throws when the configuration cannot be applied: an uplink setting that cannot be built,
    // a socket path over 103 bytes, a failed bind, a `trusted_group` that names no group.
    void reload() override;

    // The uplink direction's entry point while the channel is on, else null.
    channel::file::remote_scanner_t* remote_scanner() { return remote_scanner_.get(); }

private:
    void on_accept(io::local_acceptor_t::socket_t client) override;
    std::exception_ptr check_channel(link::link_store_t::iterator link) override;
    void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) override;

    void build_parts() override;
    void apply_settings() override;
    void drop_parts() override;

    const vl::TarnDConfig& config_;
    netcheck::netcheck_t& netcheck_;
    stat_hub_t& stats_;
    channel_switch_t channel_;
    // In the reverse order of their destruction.
    std::unique_ptr<local_endpoint_t> local_endpoint_;
    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<file::scanner_t> scanner_;
    std::unique_ptr<channel::file::assistant_t> assistant_;
    std::unique_ptr<channel::file::clients_t> clients_;
    std::unique_ptr<channel::file::uplink_t> uplink_;
    std::unique_ptr<channel::file::remote_scanner_t> remote_scanner_;
};

}  // namespace tn::service
