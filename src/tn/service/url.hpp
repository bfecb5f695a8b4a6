#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/url/clients.hpp"
#include "tn/channel/url/uplink.hpp"
#include "tn/service/channel_switch.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/service/url/urlcheck_adaptor.hpp"
#include "tn/urlcheck/urlcheck.hpp"
#include "tn/util/service.hpp"

#include <memory>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The URL channel: this node answers downstream nodes' URL checks with its own URL checker,
// and serves the suite's local URL-check clients (the adaptor on `url_check_adaptor_path`)
// through its uplink node; checks that arrive over the channel never go on to the uplink.
// While `url_channel` is on the service owns the channel acceptor, the uplink, the serving
// clients and the adaptor; reloads replace the uplink's provider only when the uplink setting
// or the node's credentials change, and the adaptor rebinds only when its path changes.
// Switching the channel off counts every client out and destroys the parts.
class url_t : public util::service_t,
              public channel::channel_acceptor_t::delegate_t,
              private channel_switch_t::delegate_t {
public:
    url_t(const node_network_t& network, const vl::TarnDConfig& config, urlcheck::urlcheck_t& checker,
          stat_hub_t& stats);
    // Destroys the parts like switching off does, without the clearing and the log line.
    ~url_t() override;

    // Throws when the configuration cannot be applied: an uplink setting that cannot be built,
    // an adaptor path over 103 bytes, a failed bind, a `trusted_group` that names no group.
    void reload() override;

private:
    std::exception_ptr check_channel(link::link_store_t::iterator link) override;
    void on_channel(link::link_store_t::iterator link, std::unique_ptr<io::message_stream_t> stream) override;

    void build_parts() override;
    void apply_settings() override;
    void drop_parts() override;
    void destroy_parts();

    const vl::TarnDConfig& config_;
    urlcheck::urlcheck_t& checker_;
    stat_hub_t& stats_;
    channel_switch_t channel_;
    std::unique_ptr<channel::channel_acceptor_t> channel_acceptor_;
    std::unique_ptr<channel::url::uplink_t> uplink_;
    std::unique_ptr<channel::url::clients_t> clients_;
    std::unique_ptr<url::urlcheck_adaptor_t> adaptor_;
};

}  // namespace tn::service
