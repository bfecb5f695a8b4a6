#pragma once

#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::service {

// Keeps the node links by peer node id.
// Not built yet: the service takes its place in the service list and does nothing.
class link_store_t : public util::service_t {
public:
    explicit link_store_t(boost::asio::io_context&) {}
};

}  // namespace tn::service
