#include "tn/channel/uplink_channel.hpp"

#include "tn/channel/channel_properties.hpp"

#include <utility>

namespace tn::channel {

namespace {

// What one channel request carries until its completion.
struct attempt_t {
    channel_descriptor_t descriptor;
    uplink_channel_callback_t callback;
    std::unique_ptr<link::channel_message_stream_t> stream;
};

}  // namespace

void open_uplink_channel(boost::asio::io_context& io, link::link_store_t& store, link::link_store_t::iterator link,
                         const channel_descriptor_t& descriptor, uplink_channel_callback_t callback) {
    auto attempt = std::make_shared<attempt_t>();
    attempt->descriptor = descriptor;
    attempt->callback = std::move(callback);
    attempt->stream = std::make_unique<link::channel_message_stream_t>(io, store.make_link_ref(link));
    link::link_t& uplink = link->second->link();
    link::channel_message_stream_t* const delegate = attempt->stream.get();
    uplink.request_channel(
        descriptor.type_name, make_client_properties(descriptor), delegate,
        [attempt](std::exception_ptr error, boost::asio::const_buffer reply, link::link_t::channel_iterator channel) {
            if (!error) {
                error = check_uplink_properties(attempt->descriptor, reply);
                if (error) {
                    // The stream still holds its reference: the link is alive.
                    attempt->stream->link().close_channel(channel);
                }
            }
            if (error) {
                attempt->callback(std::move(error), nullptr);
                return;
            }
            attempt->stream->set_channel(channel);
            attempt->callback(nullptr, std::move(attempt->stream));
        },
        descriptor.largest_message);
}

}  // namespace tn::channel
