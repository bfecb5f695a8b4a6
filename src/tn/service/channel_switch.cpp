#include "tn/service/channel_switch.hpp"

#include "tn/util/log.hpp"

#include <utility>

namespace tn::service {

channel_switch_t::channel_switch_t(delegate_t& delegate, const node_network_t& network,
                                   const channel::channel_descriptor_t& descriptor, std::string log_prefix)
    : delegate_(delegate), network_(network), descriptor_(descriptor), log_prefix_(std::move(log_prefix)) {
    util::log_info(log_prefix_, "protocol version ", channel::format_version(descriptor_));
}

void channel_switch_t::reload(bool switched_on) {
    if (!switched_on) {
        if (!on_) {
            return;
        }
        delegate_.drop_parts();
        on_ = false;
        applied_uplink_.clear();
        util::log_notice(log_prefix_, "disabled");
        return;
    }
    const bool enabled_now = !on_;
    if (enabled_now) {
        delegate_.build_parts();
        on_ = true;
    }
    delegate_.apply_settings();
    if (enabled_now) {
        util::log_notice(log_prefix_, "enabled");
    }
}

std::unique_ptr<channel::channel_acceptor_t> channel_switch_t::make_acceptor(
    channel::channel_acceptor_t::delegate_t& delegate) const {
    return std::make_unique<channel::channel_acceptor_t>(delegate, network_.io(), network_.links(), descriptor_);
}

}  // namespace tn::service
