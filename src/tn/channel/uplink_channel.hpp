#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "tn/link/channel_message_stream.hpp"
#include "tn/link/link_store.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace tn::channel {

// (null, the stream bound to the new channel) or (the bare error, null).
using uplink_channel_callback_t =
    std::function<void(std::exception_ptr error, std::unique_ptr<link::channel_message_stream_t> stream)>;

// The step every channel provider takes on a link the node connector handed it: a channel
// message stream holding a reference on the link, a channel request of the descriptor's type
// with the client properties, and the version rule on the uplink's reply; a channel that
// fails the rule is closed again. The callback runs from the link's completion; a stream it
// does not take is destroyed with that completion, which closes whatever the link opened
// for it.
void open_uplink_channel(boost::asio::io_context& io, link::link_store_t& store, link::link_store_t::iterator link,
                         const channel_descriptor_t& descriptor, uplink_channel_callback_t callback);

}  // namespace tn::channel
