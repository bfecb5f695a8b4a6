/*
 * Ties the FILE channel's parts together as the switch builds, configures and drops them. Local
 * sockets and accepted node channels both end in the same client set, which asks the assistant,
 * which in turn uses the scanner on the network-check client. The uplink and remote scanner form a
 * separate pair for the opposite direction.
 */
#include "tn/service/file.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/file/client_ipc.hpp"

#include <string>

namespace tn::service {

namespace {

const char* const log_prefix = "FILE channel: ";

}  // namespace

file_t::file_t(const node_network_t& network, const vl::TarnDConfig& config, netcheck::netcheck_t& netcheck,
               stat_hub_t& stats)
    : config_(config),
      netcheck_(netcheck),
      stats_(stats),
      channel_(*this, network, channel::file_channel, log_prefix) {}

file_t::~file_t() = default;

void file_t::reload() {
    channel::file::client_ipc_t::debug_ipc = config_.file_debug_ipc();
    channel_.reload(config_.file_channel());
}

// A scanner kept from an earlier time on has no scans left: switching off cancelled them.
void file_t::build_parts() {
    boost::asio::io_context& io = channel_.network().io();
    local_endpoint_ = std::make_unique<local_endpoint_t>(*this, io, log_prefix);
    channel_acceptor_ = channel_.make_acceptor(*this);
    // The old assistant refers to the old scanner, so it must go before the assignment below
    // destroys that scanner; on the first build this does nothing.
    assistant_.reset();
    scanner_ = std::make_unique<file::scanner_t>(netcheck_);
    assistant_ = std::make_unique<channel::file::assistant_t>(*scanner_);
    clients_ = std::make_unique<channel::file::clients_t>(
        io, *assistant_,
        channel::file::clients_t::counters_t{[this] { stats_.file_in(); }, [this] { stats_.file_out(); }});
    uplink_ = std::make_unique<channel::file::uplink_t>(io);
    remote_scanner_ = std::make_unique<channel::file::remote_scanner_t>(io, *uplink_);
}

void file_t::apply_settings() {
    // An unchanged path returns early, so a new trusted_group alone does not touch the existing
    // socket file.
    local_endpoint_->follow(config_.file_channel_socket_path(), config_.trusted_group());
    channel_.apply_uplink(config_.file_uplink(), *uplink_);
}

// The scanner and the assistant stay.
void file_t::drop_parts() {
    // Clearing is what counts the clients out; destroying the set alone would not.
    clients_->clear();
    remote_scanner_.reset();
    uplink_.reset();
    clients_.reset();
    channel_acceptor_.reset();
    local_endpoint_.reset();
}

void file_t::on_accept(io::local_acceptor_t::socket_t client) {
    clients_->add_client(local_client_stream(std::move(client)));
}

// A null pointer reports no error, so this service refuses no link itself.
std::exception_ptr file_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void file_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    clients_->add_client(std::move(stream), "FILE channel client " + link->second->link().name());
}

}  // namespace tn::service
