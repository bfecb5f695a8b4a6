#include "tn/service/url.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/url/client_ipc.hpp"
#include "tn/channel/url/uplink_ipc.hpp"
#include "tn/service/channel_provider_factory.hpp"
#include "tn/util/log.hpp"

namespace tn::service {

namespace {

const char* const log_prefix = "URL channel: ";

}  // namespace

url_t::url_t(boost::asio::io_context& io, const vl::TarnDConfig& config, link_store_t& links,
             node_connector_t& connector, dns::service_resolver_t& resolver,
             const boost::optional<dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
             urlcheck::urlcheck_t& checker, stat_hub_t& stats)
    : io_(io),
      config_(config),
      links_(links),
      connector_(connector),
      resolver_(resolver),
      dns_config_(dns_config),
      discovery_(discovery),
      pki_(pki),
      checker_(checker),
      stats_(stats) {
    util::log_info(log_prefix, "protocol version ", channel::format_version(channel::url_channel));
}

url_t::~url_t() { destroy_parts(); }

void url_t::reload() {
    channel::url::uplink_ipc_t::debug_ipc = config_.url_debug_ipc();
    channel::url::client_ipc_t::debug_ipc = config_.url_debug_ipc();

    if (!config_.url_channel()) {
        disable();
        return;
    }
    const bool enabled_now = !uplink_;
    if (enabled_now) {
        enable();
    }
    apply_uplink();
    adaptor_->reload();
    if (enabled_now) {
        util::log_notice(log_prefix, "enabled");
    }
}

void url_t::enable() {
    channel_acceptor_ = std::make_unique<channel::channel_acceptor_t>(*this, io_, links_.store(), channel::url_channel);
    uplink_ = std::make_unique<channel::url::uplink_t>(io_);
    clients_ = std::make_unique<channel::url::clients_t>(io_, checker_);
    adaptor_ = std::make_unique<url::urlcheck_adaptor_t>(io_, *uplink_, config_, stats_);
    clients_->removed.connect([this] { stats_.url_out(); });
}

void url_t::apply_uplink() {
    applied_uplink_.apply(config_.url_uplink(), dns_config_, pki_.changed(), log_prefix, [this] {
        uplink_->set_provider(make_channel_provider(config_.url_uplink(), io_, channel::url_channel, dns_config_,
                                                    resolver_, discovery_, links_, connector_));
    });
}

void url_t::disable() {
    if (!uplink_) {
        return;
    }
    clients_->clear();
    destroy_parts();
    applied_uplink_.clear();
    util::log_notice(log_prefix, "disabled");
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
    stats_.url_in();
}

}  // namespace tn::service
