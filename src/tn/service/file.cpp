#include "tn/service/file.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/file/client_ipc.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/service/channel_provider_factory.hpp"
#include "tn/service/local_listener.hpp"
#include "tn/util/log.hpp"

namespace tn::service {

namespace {

const char* const log_prefix = "FILE channel: ";
constexpr std::uint32_t receive_buffer_size = 4096;

}  // namespace

file_t::file_t(boost::asio::io_context& io, const vl::TarnDConfig& config, link_store_t& links,
               node_connector_t& connector, dns::service_resolver_t& resolver,
               const boost::optional<dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
               netcheck::netcheck_t& netcheck, stat_hub_t& stats)
    : io_(io),
      config_(config),
      links_(links),
      connector_(connector),
      resolver_(resolver),
      dns_config_(dns_config),
      discovery_(discovery),
      pki_(pki),
      netcheck_(netcheck),
      stats_(stats) {
    util::log_info(log_prefix, "protocol version ", channel::format_version(channel::file_channel));
}

file_t::~file_t() = default;

void file_t::reload() {
    channel::file::client_ipc_t::debug_ipc = config_.file_debug_ipc();
    if (!config_.file_channel()) {
        disable();
        return;
    }
    const bool enabled_now = !uplink_;
    if (enabled_now) {
        enable();
    }
    apply_socket_path();
    apply_uplink();
    if (enabled_now) {
        util::log_notice(log_prefix, "enabled");
    }
}

// A scanner kept from an earlier time on has no scans left: switching off cancelled them.
void file_t::enable() {
    local_acceptor_ = std::make_unique<io::local_acceptor_t>(this, io_);
    channel_acceptor_ =
        std::make_unique<channel::channel_acceptor_t>(*this, io_, links_.store(), channel::file_channel);
    assistant_.reset();
    scanner_ = std::make_unique<file::scanner_t>(netcheck_);
    assistant_ = std::make_unique<channel::file::assistant_t>(*scanner_);
    clients_ = std::make_unique<channel::file::clients_t>(io_, *assistant_);
    uplink_ = std::make_unique<channel::file::uplink_t>(io_);
    remote_scanner_ = std::make_unique<channel::file::remote_scanner_t>(io_, *uplink_);
    clients_->client_gone.connect([this] { stats_.file_out(); });
}

// An emptied path closes the listener: there is no socket to bind on "", and the clients
// already connected stay.
void file_t::apply_socket_path() {
    const std::string& path = config_.file_channel_socket_path();
    if (path == socket_path_) {
        return;
    }
    if (path.empty()) {
        local_acceptor_ = std::make_unique<io::local_acceptor_t>(this, io_);
        socket_path_.clear();
        util::log_notice(log_prefix, "not accepting local clients");
        return;
    }
    open_local_listener(*local_acceptor_, path, config_.trusted_group());
    socket_path_ = path;
    util::log_notice(log_prefix, "accepting local clients at ", path);
}

void file_t::apply_uplink() {
    applied_uplink_.apply(config_.file_uplink(), dns_config_, pki_.changed(), log_prefix, [this] {
        uplink_->set_provider(make_channel_provider(config_.file_uplink(), io_, channel::file_channel, dns_config_,
                                                    resolver_, discovery_, links_, connector_));
    });
}

void file_t::disable() {
    if (!uplink_) {
        return;
    }
    clients_->clear();
    remote_scanner_.reset();
    uplink_.reset();
    clients_.reset();
    channel_acceptor_.reset();
    local_acceptor_.reset();
    local_client_number_ = 0;
    socket_path_.clear();
    applied_uplink_.clear();
    util::log_notice(log_prefix, "disabled");
}

void file_t::on_accept(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    const std::string name = "FILE channel local client " + std::to_string(local_client_number_++);
    clients_->add_client(std::make_unique<stream_t>(std::move(client), receive_buffer_size), name);
    stats_.file_in();
}

std::exception_ptr file_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void file_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    clients_->add_client(std::move(stream), "FILE channel client " + link->second->link().name());
    stats_.file_in();
}

}  // namespace tn::service
