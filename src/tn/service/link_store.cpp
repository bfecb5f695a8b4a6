/*
 * Draws this node's identifier once, at construction, and logs it in hexadecimal.
 */
#include "tn/service/link_store.hpp"

#include "tn/service/node_id.hpp"
#include "tn/util/log.hpp"

namespace tn::service {

link_store_t::link_store_t(boost::asio::io_context& io) : store_(io), own_id_(make_node_id()) {
    util::log_info("Node ID: ", own_id_.to_hex());
}

}  // namespace tn::service
