#pragma once

#include "tn/link/link_store.hpp"
#include "tn/link/node_id.hpp"
#include "tn/util/service.hpp"

#include <boost/asio/io_context.hpp>

namespace tn::service {

// The one link store of the process, with this node's own identifier, drawn once at start.
class link_store_t : public util::service_t {
public:
    explicit link_store_t(boost::asio::io_context& io);

    link::link_store_t& store() { return store_; }
    link::node_id_t own_id() const { return own_id_; }

private:
    link::link_store_t store_;
    link::node_id_t own_id_;
};

}  // namespace tn::service
