#include "tn/service/url.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/url/client_ipc.hpp"
#include "tn/channel/url/uplink_ipc.hpp"

namespace tn::service {

namespace {

const char* const log_prefix = "URL channel: ";

}  // namespace

url_t::url_t(const node_network_t& network, const vl::TarnDConfig& config, urlcheck::urlcheck_t& checker,
             stat_hub_t& stats)
    : config_(config), checker_(checker), stats_(stats), channel_(*this, network, channel::url_channel, log_prefix) {}

url_t::~url_t() { destroy_parts(); }

void url_t::reload() {
    channel::url::uplink_ipc_t::debug_ipc = config_.url_debug_ipc();
    channel::url::client_ipc_t::debug_ipc = config_.url_debug_ipc();
    channel_.reload(config_.url_channel());
}

void url_t::build_parts() {
    boost::asio::io_context& io = channel_.network().io();
    channel_acceptor_ = channel_.make_acceptor(*this);
    uplink_ = std::make_unique<channel::url::uplink_t>(io);
    clients_ = std::make_unique<channel::url::clients_t>(
        io, checker_, channel::url::clients_t::counters_t{[this] { stats_.url_in(); }, [this] { stats_.url_out(); }});
    adaptor_ = std::make_unique<url::urlcheck_adaptor_t>(io, *uplink_, config_, stats_);
}

void url_t::apply_settings() {
    channel_.apply_uplink(config_.url_uplink(), *uplink_);
    adaptor_->reload();
}

void url_t::drop_parts() {
    clients_->clear();
    destroy_parts();
}

void url_t::destroy_parts() {
    adaptor_.reset();
    clients_.reset();
    uplink_.reset();
    channel_acceptor_.reset();
}

std::exception_ptr url_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void url_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    clients_->add_client(std::move(stream), "URL channel client " + link->second->link().name());
}

}  // namespace tn::service
