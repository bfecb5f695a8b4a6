#include "tn/service/engine.hpp"

#include "application.pb.h"
#include "orlagent_appinfo.pb.h"
#include "tarnd_appinfo.pb.h"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/engine/trace.hpp"
#include "tn/util/log.hpp"

#include <utility>

namespace tn::service {

namespace {

const char* const log_prefix = "ENGINE channel: ";

}  // namespace

engine_t::engine_t(const node_network_t& network, const vl::TarnDConfig& config, remote_engine::engine_t& local_engine,
                   stat_hub_t& stats, managed_mode_source_t managed_mode, brannd::tie_t& tie)
    : config_(config),
      local_engine_(local_engine),
      stats_(stats),
      managed_mode_source_(std::move(managed_mode)),
      tie_(tie),
      channel_(*this, network, channel::engine_channel, log_prefix) {}

engine_t::~engine_t() {
    managed_mode_subscription_.disconnect();
    appinfo_subscription_.disconnect();
    destroy_parts();
}

void engine_t::reload() {
    channel::engine::set_trace(config_.engine_debug_ipc());
    channel_.reload(config_.engine_channel());
}

void engine_t::build_parts() {
    boost::asio::io_context& io = channel_.network().io();
    channel_acceptor_ = channel_.make_acceptor(*this);
    uplink_ = std::make_unique<channel::engine::uplink_t>(io);
    clients_ = std::make_unique<channel::engine::clients_t>(local_engine_, config_.temp_dir(), this);
    remote_scanner_ = std::make_unique<channel::engine::remote_scanner_t>(io, *uplink_, config_.temp_dir());
    adaptor_ = std::make_unique<engine::se_adaptor_t>(io, *remote_scanner_, config_, stats_);
    clients_->client_gone.connect([this] { stats_.engine_out(); });
}

void engine_t::apply_settings() {
    channel_.apply_uplink(config_.engine_uplink(), *uplink_);
    adaptor_->reload();
    remote_scanner_->set_temp_dir(config_.temp_dir());
    if (!engine_report_) {
        engine_report_ =
            remote_scanner_->subscribe_info([this](const vl::SEAppInfo& se_info, const std::string& station_id) {
                report_engine_in_use(se_info, station_id);
            });
    }
}

void engine_t::drop_parts() {
    clients_->clear();
    destroy_parts();
    if (engine_report_) {
        engine_report_.reset();
        tie_.update_my_info(vl::TarnDAppInfo());
    }
}

void engine_t::destroy_parts() {
    adaptor_.reset();
    remote_scanner_.reset();
    clients_.reset();
    uplink_.reset();
    channel_acceptor_.reset();
}

void engine_t::report_engine_in_use(const vl::SEAppInfo& se_info, const std::string& station_id) {
    vl::TarnDAppInfo info;
    *info.mutable_se_adaptor_info() = se_info;
    if (!station_id.empty()) {
        info.set_engine_orl_id(station_id);
    }
    tie_.update_my_info(info);
}

std::exception_ptr engine_t::check_channel(link::link_store_t::iterator) { return nullptr; }

void engine_t::on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) {
    clients_->add_client(std::move(stream), "ENGINE channel client " + link->second->link().name(),
                         link->second->source_address());
    stats_.engine_in();
}

boost::signals2::connection engine_t::subscribe_se_info(se_info_slot_t slot) {
    if (se_info_) {
        slot(*se_info_);
    } else if (!appinfo_subscription_.connected()) {
        subscribe_to_appinfo();
    }
    return se_info_signal_.connect(std::move(slot));
}

boost::signals2::connection engine_t::subscribe_station_id(station_id_slot_t slot) {
    auto connection = station_id_signal_.connect(slot);
    if (managed_mode_) {
        if (!*managed_mode_) {
            slot(std::string());
        } else if (!station_id_.empty()) {
            slot(station_id_);
        }
    } else {
        if (!appinfo_subscription_.connected()) {
            subscribe_to_appinfo();
        }
        if (!managed_mode_subscription_.connected()) {
            subscribe_to_managed_mode();
        }
    }
    return connection;
}

void engine_t::subscribe_to_appinfo() {
    appinfo_subscription_ = tie_.subscribe_to_appinfo([this](const vl::AppInfo& record) { on_appinfo(record); });
}

void engine_t::on_appinfo(const vl::AppInfo& record) {
    if (record.app() == vl::APP_SCAN_ENGINE && record.HasExtension(vl::se_info)) {
        se_info_ = record.GetExtension(vl::se_info);
        se_info_signal_(*se_info_);
    } else if (record.app() == vl::APP_ORLAGENT && record.HasExtension(vl::orlagent_info)) {
        const auto& agent = record.GetExtension(vl::orlagent_info);
        std::string station_id = agent.has_station() ? agent.station().id() : std::string();
        if (station_id == station_id_) {
            return;
        }
        station_id_ = std::move(station_id);
        publish_station_id();
    }
}

void engine_t::subscribe_to_managed_mode() {
    managed_mode_subscription_ = managed_mode_source_([this](bool managed) { on_managed_mode(managed); });
}

void engine_t::on_managed_mode(bool managed) {
    if (managed_mode_ == managed) {
        return;
    }
    managed_mode_ = managed;
    if (!managed) {
        station_id_.clear();
    }
    publish_station_id();
}

void engine_t::publish_station_id() {
    if (!managed_mode_) {
        return;
    }
    if (!*managed_mode_) {
        station_id_signal_(std::string());
    } else if (!station_id_.empty()) {
        station_id_signal_(station_id_);
    }
}

}  // namespace tn::service
