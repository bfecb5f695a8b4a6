#include "tn/service/update.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/channel/update/uplink_ipc.hpp"

#include <string>

namespace tn::service {

namespace {

const char* const log_prefix = "UPDATE channel: ";

}  // namespace

update_t::update_t(const node_network_t& network, const vl::TarnDConfig& config, stat_hub_t& stats)
    : config_(config), stats_(stats), channel_(*this, network, channel::update_channel, log_prefix) {}

update_t::~update_t() { destroy_parts(); }

void update_t::reload() {
    channel::update::uplink_ipc_t::debug_ipc = config_.update_debug_ipc();
    channel::update::client_ipc_t::debug_ipc = config_.update_debug_ipc();
    channel::update::uplink_ipc_t::printer.trace_content = config_.update_trace_content();
    channel::update::client_ipc_t::printer.trace_content = config_.update_trace_content();
    channel_.reload(config_.update_channel());
}

void update_t::build_parts() {
    boost::asio::io_context& io = channel_.network().io();
    local_endpoint_ = std::make_unique<local_endpoint_t>(*this, io, log_prefix);
    channel_acceptor_ = channel_.make_acceptor(*this);
    const channel::update::clients_t::counters_t counters{[this] { stats_.update_in(); },
                                                          [this] { stats_.update_out(); }};
    local_set_ = std::make_unique<channel::update::clients_t>(io, counters);
    remote_set_ = std::make_unique<channel::update::clients_t>(io, counters);
    uplink_ = std::make_unique<channel::update::uplink_t>(io);
    local_set_->init(*local_set_, *remote_set_, *uplink_);
    remote_set_->init(*local_set_, *remote_set_, *uplink_);
    uplink_->init(*local_set_, *remote_set_);
}

void update_t::apply_settings() {
    local_endpoint_->follow(config_.update_channel_socket_path(), config_.trusted_group());
    channel_.apply_uplink(config_.update_uplink(), *uplink_);
}

void update_t::drop_parts() {
    local_set_->clear();
    remote_set_->clear();
    destroy_parts();
}

void update_t::destroy_parts() {
    uplink_.reset();
    remote_set_.reset();
    local_set_.reset();
    channel_acceptor_.reset();
    local_endpoint_.reset();
}

void update_t::on_accept(io::local_acceptor_t::socket_t client) {
    local_set_->add_client(local_client_stream(std::move(client)));
}

std::exception_ptr update_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void update_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    remote_set_->add_client(std::move(stream), "UPDATE channel client " + link->second->link().name());
}

}  // namespace tn::service
