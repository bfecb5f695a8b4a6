#pragma once

#include "tn/channel/channel_acceptor.hpp"
#include "tn/channel/channel_descriptor.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/uplink_setting.hpp"
#include "uplink.pb.h"

#include <memory>
#include <string>

namespace tn::service {

// The life every channel service leads with its on/off switch: the parts of the channel are
// built when the switch goes on, brought in step with each configuration while it stays on,
// and cleared and destroyed when it goes off. The switch logs the service's "protocol version",
// "enabled" and "disabled" lines and keeps the uplink setting the channel's provider was built
// from. It owns none of the parts; the delegate does.
class channel_switch_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Builds the parts; runs when the switch goes on. A throw leaves the channel off, and
        // the next reload that finds the switch on builds again.
        virtual void build_parts() = 0;
        // Brings the parts in step with the configuration; runs at every reload that finds the
        // switch on, right after build_parts the first time.
        virtual void apply_settings() = 0;
        // Clears and destroys the parts; runs when the switch goes off after it was on.
        virtual void drop_parts() = 0;
    };

    // Logs at info `log_prefix`, "protocol version " and the descriptor's version; builds
    // nothing. The delegate and the descriptor must outlive the switch.
    channel_switch_t(delegate_t& delegate, const node_network_t& network,
                     const channel::channel_descriptor_t& descriptor, std::string log_prefix);
    channel_switch_t(const channel_switch_t&) = delete;
    channel_switch_t& operator=(const channel_switch_t&) = delete;

    // Switch on: build_parts unless on already, apply_settings, and "enabled" when the channel
    // was switched on now. Switch off: when it was on, drop_parts, forget the applied uplink and
    // log "disabled"; else nothing. Whatever the delegate throws passes through.
    void reload(bool switched_on);

    // Gives `uplink` (a channel's uplink, with set_provider) a provider built from `setting`
    // when the setting, the search list it takes from the DNS configuration or the node's
    // credentials changed since the last one (see applied_uplink_t, which logs "using uplink").
    template <typename Uplink>
    void apply_uplink(const vl::Uplink& setting, Uplink& uplink) {
        applied_uplink_.apply(setting, network_.dns_config(), network_.credentials_changed(), log_prefix_.c_str(),
                              [&] { uplink.set_provider(network_.make_uplink_provider(setting, descriptor_)); });
    }

    // The acceptor of this channel on every node link, offering the channels to `delegate`.
    std::unique_ptr<channel::channel_acceptor_t> make_acceptor(channel::channel_acceptor_t::delegate_t& delegate) const;

    const node_network_t& network() const { return network_; }

private:
    delegate_t& delegate_;
    const node_network_t network_;
    const channel::channel_descriptor_t& descriptor_;
    const std::string log_prefix_;
    bool on_ = false;
    applied_uplink_t applied_uplink_;
};

}  // namespace tn::service
