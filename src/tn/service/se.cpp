#include "tn/service/se.hpp"

#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/io/local_connect.hpp"

#include <utility>

namespace tn::service {

se_t::se_t(boost::asio::io_context& io, const vl::TarnDConfig& config, brannd::tie_t& tie)
    : io_(io),
      config_(config),
      tie_(tie),
      client_(std::make_unique<se::se_t>(io, static_cast<link_provider_t&>(*this))) {}

se_t::~se_t() = default;

void se_t::reload() { se::set_trace(config_.engine_debug_ipc()); }

void se_t::get_se_link(link_callback_t callback) {
    // A path that does not fit the socket address fails like a refused connect: the sessions
    // waiting for the link get the error, not the BrannD link's handler.
    tie_.request_se_socket(token_.wrap(io::connect_to_answered_path(io_, std::move(callback))));
}

}  // namespace tn::service
