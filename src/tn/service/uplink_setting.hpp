#pragma once

#include "tn/dns/config.hpp"
#include "tn/util/log.hpp"
#include "uplink.pb.h"

#include <boost/optional.hpp>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <utility>
#include <vector>

namespace tn::service {

// What a channel service's uplink provider in use was built from: the uplink setting and, for a
// DNS uplink without a domain of its own, the resolv.conf search list it looks in. The provider
// is replaced only when one of them or the node's credentials changed. Empty at first: the first
// `apply` of any setting installs.
class applied_uplink_t {
public:
    // Calls `install` (which builds and installs the provider of `setting`) when the setting, the
    // search list the setting takes from `dns_config`, or the credentials changed since the last
    // install, and then records them; a changed setting is logged as "using uplink ...". When
    // `install` throws nothing is recorded.
    template <typename Install>
    void apply(const vl::Uplink& setting, const boost::optional<dns::config_t>& dns_config, bool credentials_changed,
               const char* log_prefix, Install install) {
        const bool setting_changed = !google::protobuf::util::MessageDifferencer::Equals(setting, setting_);
        std::vector<std::string> search = search_of(setting, dns_config);
        if (!setting_changed && !credentials_changed && search == search_) {
            return;
        }
        install();
        search_ = std::move(search);
        if (setting_changed) {
            setting_ = setting;
            util::log_notice(log_prefix, "using uplink ", setting_.ShortDebugString());
        }
    }

    // Forgets what was applied, when the service drops its uplink.
    void clear() {
        setting_.Clear();
        search_.clear();
    }

private:
    // The domains a DNS uplink without a domain of its own looks in; empty for any other setting.
    static std::vector<std::string> search_of(const vl::Uplink& setting,
                                              const boost::optional<dns::config_t>& dns_config) {
        if (!setting.has_dns() || setting.dns().has_domain() || !dns_config) {
            return {};
        }
        return dns_config->search;
    }

    vl::Uplink setting_;
    std::vector<std::string> search_;
};

}  // namespace tn::service
