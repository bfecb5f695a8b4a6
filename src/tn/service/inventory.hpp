#pragma once

#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// Builds every service of the daemon once, in its fixed order, each given the services built
// before it that it uses. A constructor that throws leaves nothing half-built behind.
util::service_list_t make_inventory(boost::asio::io_context& io, const vl::TarnDConfig& config, brannd::tie_t& tie);

}  // namespace tn::service
