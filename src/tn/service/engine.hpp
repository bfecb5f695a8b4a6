#pragma once

#include "se_appinfo.pb.h"
#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/channel/engine/info_provider.hpp"
#include "tn/channel/engine/remote_scanner.hpp"
#include "tn/channel/engine/uplink.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/service/channel_switch.hpp"
#include "tn/service/engine/se_adaptor.hpp"
#include "tn/service/managed_mode.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/service.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vl {
class AppInfo;
class TarnDConfig;
}  // namespace vl

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// The engine channel: this node serves downstream nodes' sessions with its local scanning
// engine, and scans for the suite's local scanning clients (the adaptor on
// `scan_engine_adaptor_path`) on its uplink node's engine. While `engine_channel` is on the
// service owns the channel acceptor, the uplink, the serving side, the remote scanner and the
// adaptor; reloads replace the uplink's provider only when the uplink setting or the node's
// credentials change. Switching the channel off counts every serving client out, destroys the
// parts and withdraws the engine it reported to BrannD.
//
// It is also the serving side's source of engine information: the local engine's record and
// the central-management station id come from BrannD's application records, the station id
// only in managed mode (an empty one outside it, nothing before the mode is known). Both
// subscriptions are made on first need and kept for the service's life, across switching off.
// The engine its uplink node serves with is reported to BrannD as this daemon's own record.
class engine_t : public util::service_t,
                 public channel::channel_acceptor_t::delegate_t,
                 public channel::engine::info_provider_t,
                 private channel_switch_t::delegate_t {
public:
    // Every reference must outlive the service; `managed_mode` is subscribed on first need.
    engine_t(const node_network_t& network, const vl::TarnDConfig& config, remote_engine::engine_t& local_engine,
             stat_hub_t& stats, managed_mode_source_t managed_mode, brannd::tie_t& tie);
    // Destroys the parts without counting clients out, logging or reporting to BrannD.
    ~engine_t() override;

    // Throws when the configuration cannot be applied: an uplink setting that cannot be built,
    // an adaptor setting the adaptor refuses.
    void reload() override;

    boost::signals2::connection subscribe_se_info(se_info_slot_t slot) override;
    boost::signals2::connection subscribe_station_id(station_id_slot_t slot) override;

private:
    std::exception_ptr check_channel(link::link_store_t::iterator link) override;
    void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) override;

    void build_parts() override;
    void apply_settings() override;
    void drop_parts() override;
    void destroy_parts();
    void report_engine_in_use(const vl::SEAppInfo& se_info, const std::string& station_id);

    void subscribe_to_appinfo();
    void on_appinfo(const vl::AppInfo& record);
    void subscribe_to_managed_mode();
    void on_managed_mode(bool managed);
    void publish_station_id();

    const vl::TarnDConfig& config_;
    remote_engine::engine_t& local_engine_;
    stat_hub_t& stats_;
    managed_mode_source_t managed_mode_source_;
    brannd::tie_t& tie_;
    channel_switch_t channel_;

    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<channel::engine::uplink_t> uplink_;
    std::unique_ptr<channel::engine::clients_t> clients_;
    std::unique_ptr<channel::engine::remote_scanner_t> remote_scanner_;
    std::unique_ptr<engine::se_adaptor_t> adaptor_;
    // The remote scanner's subscription to the uplink node's engine information, while
    // enabled and reported.
    std::optional<channel::engine::remote_scanner_t::subscription_t> engine_report_;

    boost::signals2::signal<void(const vl::SEAppInfo&)> se_info_signal_;
    boost::signals2::signal<void(const std::string&)> station_id_signal_;
    std::optional<vl::SEAppInfo> se_info_;
    std::string station_id_;
    std::optional<bool> managed_mode_;
    boost::signals2::scoped_connection appinfo_subscription_;
    boost::signals2::scoped_connection managed_mode_subscription_;
};

}  // namespace tn::service
