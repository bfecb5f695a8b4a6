/*
 * Answers messages on a channel that the other side opened, and reports the channel's end. The
 * link gets this object as its delegate, so a message is answered on the link it came from, while
 * an error is logged and then passed to the owner.
 */
#include "served_channel.hpp"

#include "text_message.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <utility>

namespace echo_node {

served_channel_t::served_channel_t(std::string own_id, std::unique_ptr<tn::io::message_stream_t> stream,
                                   closed_t closed)
    : own_id_(std::move(own_id)), closed_(std::move(closed)), link_(this, std::move(stream)) {}

void served_channel_t::on_message(const char* data, int size) {
    link_.send(text_message(own_id_ + " " + std::string(data, static_cast<std::size_t>(size))));
}

void served_channel_t::on_error(std::exception_ptr error) {
    tn::util::log_info("Echo channel: served channel closed: ", tn::util::exception_message(error));
    // Must stay the last statement, since no member may be touched once the owner has destroyed
    // this object.
    closed_(*this);
}

}  // namespace echo_node
