#pragma once

#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

namespace tn::service {

// A test aid until channel services open uplink channels: with TARND_TEST_UPLINK set to an
// endpoint ("127.0.0.1:4041", "[::1]:4041"), the node connector links to that node at every
// configuration that finds no open link of its own, and holds the link.
class test_uplink_t : private util::callback_wrapper_t {
public:
    test_uplink_t(link::node_connector_t& connector, link::link_store_t& store,
                  const boost::asio::ip::tcp::endpoint& endpoint)
        : connector_(connector), store_(store), endpoint_(endpoint) {}

    void refresh();

private:
    void connected(std::exception_ptr error, link::link_store_t::iterator link);

    link::node_connector_t& connector_;
    link::link_store_t& store_;
    boost::asio::ip::tcp::endpoint endpoint_;
    bool connecting_ = false;
    std::optional<link::link_store_t::link_ref_t> link_;
};

// Null unless TARND_TEST_UPLINK names an endpoint; throws when it names none.
std::unique_ptr<test_uplink_t> make_test_uplink(link::node_connector_t& connector, link::link_store_t& store);

}  // namespace tn::service
