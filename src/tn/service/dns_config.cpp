#include "tn/service/dns_config.hpp"

#include "tn/dns/load_config.hpp"
#include "tn/util/log.hpp"

namespace tn::service {

namespace {

bool uses_dns(bool channel, const vl::Uplink& uplink) { return channel && uplink.has_dns(); }

bool dns_needed(const vl::TarnDConfig& config) {
    return uses_dns(config.update_channel(), config.update_uplink()) ||
           uses_dns(config.file_channel(), config.file_uplink()) ||
           uses_dns(config.engine_channel(), config.engine_uplink()) ||
           uses_dns(config.url_channel(), config.url_uplink());
}

}  // namespace

dns_config_t::dns_config_t(const vl::TarnDConfig& config) : config_(config) {}

void dns_config_t::reload() {
    if (dns_needed(config_)) {
        dns_config_ = dns::load_config(config_.dns_resolver_conf_path());
        return;
    }
    util::log_debug("DNS is not used; will not load DNS config");
    dns_config_.reset();
}

}  // namespace tn::service
