#include "tn/service/url/urlcheck_adaptor.hpp"

#include "tarnd_config.pb.h"

namespace tn::service::url {

urlcheck_adaptor_t::urlcheck_adaptor_t(boost::asio::io_context& io, channel::url::uplink_t& uplink,
                                       const vl::TarnDConfig& config, stat_hub_t& stats)
    : local_adaptor_t(io, "UrlCheck adaptor: ", uplink,
                      adaptor::urlcheck::clients_t::counters_t{[hub = &stats] { hub->url_in(); },
                                                               [hub = &stats] { hub->url_out(); }}),
      config_(config) {}

void urlcheck_adaptor_t::reload() {
    adaptor::urlcheck::client_ipc_t::debug_ipc = config_.url_debug_ipc();
    endpoint_.follow(config_.url_check_adaptor_path(), config_.trusted_group());
}

}  // namespace tn::service::url
