#include "tn/service/update.hpp"

#include "tarnd_config.pb.h"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/channel/update/uplink_ipc.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/service/channel_provider_factory.hpp"
#include "tn/service/local_listener.hpp"
#include "tn/util/log.hpp"

namespace tn::service {

namespace {

const char* const log_prefix = "UPDATE channel: ";

constexpr std::uint32_t receive_buffer_size = 4096;

}  // namespace

update_t::update_t(boost::asio::io_context& io, const vl::TarnDConfig& config, link_store_t& links,
                   node_connector_t& connector, dns::service_resolver_t& resolver,
                   const boost::optional<dns::config_t>& dns_config, discovery_t& discovery, pki_t& pki,
                   stat_hub_t& stats)
    : io_(io),
      config_(config),
      links_(links),
      connector_(connector),
      resolver_(resolver),
      dns_config_(dns_config),
      discovery_(discovery),
      pki_(pki),
      stats_(stats) {
    util::log_info(log_prefix, "protocol version ", channel::format_version(channel::update_channel));
}

update_t::~update_t() { destroy_parts(); }

void update_t::reload() {
    channel::update::uplink_ipc_t::debug_ipc = config_.update_debug_ipc();
    channel::update::client_ipc_t::debug_ipc = config_.update_debug_ipc();
    channel::update::uplink_ipc_t::printer.trace_content = config_.update_trace_content();
    channel::update::client_ipc_t::printer.trace_content = config_.update_trace_content();

    if (!config_.update_channel()) {
        disable();
        return;
    }
    const bool enabled_now = !uplink_;
    if (enabled_now) {
        enable();
    }
    if (config_.update_channel_socket_path() != bound_path_) {
        bind_listener(config_.update_channel_socket_path());
    }
    apply_uplink();
    if (enabled_now) {
        util::log_notice(log_prefix, "enabled");
    }
}

void update_t::enable() {
    local_listener_ = std::make_unique<io::local_acceptor_t>(this, io_);
    channel_acceptor_ =
        std::make_unique<channel::channel_acceptor_t>(*this, io_, links_.store(), channel::update_channel);
    local_set_ = std::make_unique<channel::update::clients_t>(io_);
    remote_set_ = std::make_unique<channel::update::clients_t>(io_);
    uplink_ = std::make_unique<channel::update::uplink_t>(io_);
    local_set_->init(*local_set_, *remote_set_, *uplink_);
    remote_set_->init(*local_set_, *remote_set_, *uplink_);
    uplink_->init(*local_set_, *remote_set_);
    local_set_->removed.connect([this] { stats_.update_out(); });
    remote_set_->removed.connect([this] { stats_.update_out(); });
}

// An empty path closes the listener; clients already connected stay.
void update_t::bind_listener(const std::string& path) {
    if (path.empty()) {
        local_listener_ = std::make_unique<io::local_acceptor_t>(this, io_);
        bound_path_.clear();
        util::log_notice(log_prefix, "not accepting local clients");
        return;
    }
    open_local_listener(*local_listener_, path, config_.trusted_group());
    bound_path_ = path;
    util::log_notice(log_prefix, "accepting local clients at ", path);
}

void update_t::apply_uplink() {
    applied_uplink_.apply(config_.update_uplink(), dns_config_, pki_.changed(), log_prefix, [this] {
        uplink_->set_provider(make_channel_provider(config_.update_uplink(), io_, channel::update_channel, dns_config_,
                                                    resolver_, discovery_, links_, connector_));
    });
}

void update_t::disable() {
    if (!uplink_) {
        return;
    }
    local_set_->clear();
    remote_set_->clear();
    destroy_parts();
    local_client_counter_ = 0;
    bound_path_.clear();
    applied_uplink_.clear();
    util::log_notice(log_prefix, "disabled");
}

void update_t::destroy_parts() {
    uplink_.reset();
    remote_set_.reset();
    local_set_.reset();
    channel_acceptor_.reset();
    local_listener_.reset();
}

void update_t::on_accept(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    const std::string name = "Local client " + std::to_string(local_client_counter_++);
    local_set_->add_client(std::make_unique<stream_t>(std::move(client), receive_buffer_size), name);
    stats_.update_in();
}

std::exception_ptr update_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void update_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    remote_set_->add_client(std::move(stream), "UPDATE channel client " + link->second->link().name());
    stats_.update_in();
}

}  // namespace tn::service
