#pragma once

#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <functional>

namespace vl {
class TarnDConfig;
}

namespace tn::brannd {
class tie_t;
}

namespace tn::service {

// The engine channel: remote scanning with the local engine or an uplink node's.
// Not built yet: the service takes its place in the service list and does nothing.
class engine_t : public util::service_t {
public:
    engine_t(boost::asio::io_context&, const vl::TarnDConfig&, link_store_t&, node_connector_t&,
          dns::service_resolver_t&, const boost::optional<dns::config_t>&, discovery_t&, pki_t&,
          remote_engine::engine_t&, stat_hub_t&, std::function<bool()> /* managed mode */,
          brannd::tie_t&) {}
};

}  // namespace tn::service
