#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tn::channel {

// The provider of an uplink at a fixed endpoint: every request links to that node through
// the node connector (which may hand back the link it already has) and opens one channel.
// It keeps no state between requests, never retries and logs nothing.
class static_channel_provider_t : public channel_provider_t, private util::callback_wrapper_t {
public:
    static_channel_provider_t(boost::asio::io_context& io, link::node_connector_t& connector, link::link_store_t& store,
                              const channel_descriptor_t& descriptor, const boost::asio::ip::tcp::endpoint& endpoint);

    void get_channel(callback_t callback) override;

private:
    void on_connected(const callback_t& callback, std::exception_ptr error, link::link_store_t::iterator link);
    void on_channel_opened(const callback_t& callback, std::exception_ptr error,
                           std::unique_ptr<link::channel_message_stream_t> stream);

    boost::asio::io_context& io_;
    link::node_connector_t& connector_;
    link::link_store_t& store_;
    const channel_descriptor_t& descriptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::string endpoint_text_;
};

}  // namespace tn::channel
