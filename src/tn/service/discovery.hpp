#pragma once

#include "tn/util/service.hpp"
#include "tn/service/node_acceptor.hpp"

#include <boost/asio/io_context.hpp>

namespace vl {
class TarnDConfig;
}

namespace tn::service {

// Answers discovery probes for the node listener and finds other nodes.
// Not built yet: the service takes its place in the service list and does nothing.
class discovery_t : public util::service_t {
public:
    discovery_t(boost::asio::io_context&, const vl::TarnDConfig&, node_acceptor_t&) {}
};

}  // namespace tn::service
