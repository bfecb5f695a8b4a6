#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/discovery/discovery.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>

namespace tn::channel {

// The provider of an uplink found by UDP discovery: each request asks the discovery client
// for the nodes that answer, tries them one after the other in the order of their answers
// and takes the first one that opens a channel of the right type and version. A request
// ends with that channel, with the discovery client's error, or after its time limit.
// Failures of single nodes are only logged.
class discovery_channel_provider_t : public channel_provider_t {
public:
    static constexpr std::chrono::seconds default_time_limit{60};

    discovery_channel_provider_t(boost::asio::io_context& io, discovery::discovery_t& discovery,
                                 link::node_connector_t& connector, link::link_store_t& store,
                                 const channel_descriptor_t& descriptor,
                                 std::chrono::steady_clock::duration time_limit = default_time_limit);
    // Ends every request without its callback.
    ~discovery_channel_provider_t() override;

    void get_channel(callback_t callback) override;

private:
    class request_t;
    using request_list_t = std::list<std::unique_ptr<request_t>>;

    void finish(request_list_t::iterator position, std::exception_ptr error,
                std::unique_ptr<io::message_stream_t> stream);

    boost::asio::io_context& io_;
    discovery::discovery_t& discovery_;
    link::node_connector_t& connector_;
    link::link_store_t& store_;
    const channel_descriptor_t& descriptor_;
    std::chrono::steady_clock::duration time_limit_;
    request_list_t requests_;
};

// One outstanding get_channel: its time limit, its discovery request and the endpoints that
// answered and wait for their turn, oldest first. Destroying it cancels the discovery request
// and drops every completion it started.
class discovery_channel_provider_t::request_t : private util::callback_wrapper_t {
public:
    request_t(discovery_channel_provider_t& provider, callback_t callback);
    ~request_t();

    void discover(request_list_t::iterator position);
    callback_t take_callback() { return std::move(callback_); }

private:
    void on_discovered(std::exception_ptr error, const boost::asio::ip::tcp::endpoint& endpoint);
    void connect_first();
    void on_connected(std::exception_ptr error, link::link_store_t::iterator link);
    void on_channel_opened(std::exception_ptr error, std::unique_ptr<link::channel_message_stream_t> stream);
    void try_next();

    discovery_channel_provider_t& provider_;
    callback_t callback_;
    request_list_t::iterator position_;
    boost::asio::steady_timer timer_;
    std::optional<std::uint32_t> discovery_id_;
    std::deque<boost::asio::ip::tcp::endpoint> endpoints_;
};

}  // namespace tn::channel
