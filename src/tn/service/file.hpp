#pragma once

#include "tn/dns/config.hpp"
#include "tn/dns/service_resolver.hpp"
#include "tn/netcheck/netcheck.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// The file channel: verdicts on files by SHA-1, computed with the network-check daemon.
// Not built yet: the service takes its place in the service list and does nothing.
class file_t : public util::service_t {
public:
    file_t(boost::asio::io_context&, const vl::TarnDConfig&, link_store_t&, node_connector_t&,
          dns::service_resolver_t&, const boost::optional<dns::config_t>&, discovery_t&, pki_t&,
          netcheck::netcheck_t&, stat_hub_t&) {}
};

}  // namespace tn::service
