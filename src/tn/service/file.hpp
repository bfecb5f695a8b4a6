#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/file/assistant.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/channel/file/remote_scanner.hpp"
#include "tn/channel/file/uplink.hpp"
#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/netcheck/netcheck.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/file/scanner.hpp"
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

// The file channel: verdicts on files by SHA-1 for local clients (on
// `file_channel_socket_path`) and downstream nodes (over file channels), judged by the
// network-check daemon from the content the asking client provides piece by piece. While
// `file_channel` is on the service owns the listener, the channel acceptor, the serving
// clients and the uplink objects; reloads rebind the listener only when its path changes
// (an emptied path closes it) and replace the uplink's provider only when the uplink setting
// or the node's credentials change. Switching the channel off counts every client out.
class file_t : public util::service_t,
               public io::local_acceptor_t::delegate_t,
               public channel::channel_acceptor_t::delegate_t {
public:
    file_t(boost::asio::io_context& io, const vl::TarnDConfig& config, link_store_t& links, node_connector_t& connector,
           dns::service_resolver_t& resolver, const boost::optional<dns::config_t>& dns_config, discovery_t& discovery,
           pki_t& pki, netcheck::netcheck_t& netcheck, stat_hub_t& stats);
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

    void enable();
    void apply_socket_path();
    void apply_uplink();
    void disable();

    boost::asio::io_context& io_;
    const vl::TarnDConfig& config_;
    link_store_t& links_;
    node_connector_t& connector_;
    dns::service_resolver_t& resolver_;
    const boost::optional<dns::config_t>& dns_config_;
    discovery_t& discovery_;
    pki_t& pki_;
    netcheck::netcheck_t& netcheck_;
    stat_hub_t& stats_;
    // In the reverse order of their destruction.
    std::unique_ptr<io::local_acceptor_t> local_acceptor_;
    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<file::scanner_t> scanner_;
    std::unique_ptr<channel::file::assistant_t> assistant_;
    std::unique_ptr<channel::file::clients_t> clients_;
    std::unique_ptr<channel::file::uplink_t> uplink_;
    std::unique_ptr<channel::file::remote_scanner_t> remote_scanner_;
    std::uint32_t local_client_number_ = 0;
    std::string socket_path_;
    applied_uplink_t applied_uplink_;
};

}  // namespace tn::service
