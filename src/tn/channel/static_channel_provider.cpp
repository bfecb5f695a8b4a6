/*
 * Gets a channel in two asynchronous steps: connect to the fixed node, then open a channel on the
 * link that results. The caller's callback is handed from step to step and called at the end with
 * either a stream or an error. A failure in the first step skips the second, and each error gets a
 * prefix saying which step failed and with which endpoint.
 */
#include "tn/channel/static_channel_provider.hpp"

#include "tn/channel/uplink_channel.hpp"

#include <boost/lexical_cast.hpp>

#include <utility>

namespace tn::channel {

// The endpoint is copied, but the descriptor, connector and store are kept by reference and must
// outlive the provider.
static_channel_provider_t::static_channel_provider_t(boost::asio::io_context& io, link::node_connector_t& connector,
                                                     link::link_store_t& store, const channel_descriptor_t& descriptor,
                                                     const boost::asio::ip::tcp::endpoint& endpoint)
    : io_(io),
      connector_(connector),
      store_(store),
      descriptor_(descriptor),
      endpoint_(endpoint),
      endpoint_text_(boost::lexical_cast<std::string>(endpoint)) {}

void static_channel_provider_t::get_channel(callback_t callback) {
    connector_.connect(endpoint_, wrap([this, callback = std::move(callback)](std::exception_ptr error,
                                                                              link::link_store_t::iterator link) {
                           on_connected(callback, std::move(error), link);
                       }));
}

void static_channel_provider_t::on_connected(const callback_t& callback, std::exception_ptr error,
                                             link::link_store_t::iterator link) {
    // On an error the link iterator is left unused; only a successful connect leads on to opening
    // a channel.
    if (error) {
        callback(make_provider_error("Cannot connect to " + endpoint_text_ + ": ", error), nullptr);
        return;
    }
    open_uplink_channel(io_, store_, link, descriptor_,
                        wrap([this, callback](std::exception_ptr channel_error,
                                              std::unique_ptr<link::channel_message_stream_t> stream) {
                            on_channel_opened(callback, std::move(channel_error), std::move(stream));
                        }));
}

void static_channel_provider_t::on_channel_opened(const callback_t& callback, std::exception_ptr error,
                                                  std::unique_ptr<link::channel_message_stream_t> stream) {
    if (error) {
        callback(make_provider_error("Cannot open channel " + descriptor_.type_name + " with " + endpoint_text_ + ": ",
                                     error),
                 nullptr);
        return;
    }
    callback(nullptr, std::move(stream));
}

}  // namespace tn::channel
