#pragma once

#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>

namespace vl {
class TarnDConfig;
}

namespace tn::brannd {
class tie_t;
}

namespace tn::daemon {

// Builds the services of the process, in their order, around the held configuration.
using inventory_maker_t =
    std::function<util::service_list_t(boost::asio::io_context&, const vl::TarnDConfig&, brannd::tie_t&)>;

// The whole process: command-line mode without COM_VELTO_MONITOR, otherwise the daemon under
// BrannD with the services that `make_inventory` builds; ends the process with its status.
[[noreturn]] void run(int argc, char** argv, const inventory_maker_t& make_inventory);

}  // namespace tn::daemon
