/*
 * Turns a link's callbacks into receive and send calls with one handler each. An arriving message
 * goes straight to a waiting handler if nothing is queued; otherwise it joins a queue that a
 * posted loop hands out in order of arrival. The queue's size is reported to the link and decides
 * whether the channel is read on. Closing is kept as an error for later calls, which a receive
 * gets only once the queue is empty. The channel must be set before `send`.
 */
#include "tn/link/channel_message_stream.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace tn::link {

channel_message_stream_t::channel_message_stream_t(boost::asio::io_context& io, link_store_t::link_ref_t link)
    : io_(io), link_(std::move(link)) {}

channel_message_stream_t::~channel_message_stream_t() {
    cancel();
    // Without a live reference the link is gone (its store was destroyed) or has already
    // reported this channel closed.
    if (error_ || !link_ || !link_->live()) {
        return;
    }
    if (channel_) {
        link().close_channel(*channel_);
    } else {
        // Never bound: a channel still being requested for this stream must not find it.
        link().forget_channel_delegate(this);
    }
}

void channel_message_stream_t::receive(read_handler_t handler) {
    if (error_ && receive_queue_.empty()) {
        boost::asio::post(
            io_, [handler = std::move(handler), error = error_] { handler(error, boost::asio::const_buffer()); });
        return;
    }
    receive_handler_ = std::move(handler);
    // A delivery loop already running picks the handler up itself; with an empty queue,
    // `on_message` or `on_closed` will call it.
    if (!receive_queue_.empty() && !delivering_) {
        boost::asio::post(io_, wrap([this] { deliver_queued(); }));
    }
}

void channel_message_stream_t::deliver_queued() {
    // Set while a handler runs: a receive started inside it leaves the next message to this loop.
    delivering_ = true;
    // Tells after the handler whether the stream still exists: the wrapped call does nothing once
    // it is gone, so `here` stays false and no member is touched.
    auto still_here = wrap([](bool* here) { *here = true; });
    for (std::size_t delivered = 0; delivered < max_deliveries_per_turn; ++delivered) {
        if (receive_queue_.empty() || !receive_handler_) {
            break;
        }
        const std::string message = std::move(receive_queue_.front());
        receive_queue_.pop_front();
        // Reading resumes only when the count falls below the limit. Sixteen unread messages of
        // 65,472 bytes count 65,536 each and reach 1,048,576; taking one leaves 983,040, and one
        // resume is posted.
        const bool was_backlogged = input_backlogged();
        backlog_bytes_ -= message.size() + message_overhead;
        report_backlog();
        if (was_backlogged && !input_backlogged()) {
            // Later: reading on may deliver the next message, which must come after this one.
            boost::asio::post(io_, wrap([this] {
                                  // The channel may have closed or the queue filled up again
                                  // before this turn.
                                  if (channel_ && !input_backlogged()) {
                                      link().resume_input(*channel_);
                                  }
                              }));
        }
        const read_handler_t handler = std::exchange(receive_handler_, nullptr);
        handler(nullptr, boost::asio::buffer(message));
        bool here = false;
        still_here(&here);
        if (!here) {
            return;  // destroyed by the handler
        }
    }
    delivering_ = false;
    if (!receive_queue_.empty() && receive_handler_) {
        boost::asio::post(io_, wrap([this] { deliver_queued(); }));  // the rest in a later turn
    }
}

void channel_message_stream_t::send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) {
    if (error_) {
        boost::asio::post(io_, [handler = std::move(handler), error = error_] { handler(error); });
        return;
    }
    for (const boost::asio::const_buffer& message : messages) {
        // Each message is copied into its own string, so the caller's buffers are not needed after
        // this call.
        link().send(*channel_, std::string(static_cast<const char*>(message.data()), message.size()));
    }
    send_handler_ = std::move(handler);
    if (link().output_congested()) {
        link().wait_for_output(wrap([this] { complete_send_later(); }));
        return;
    }
    complete_send_later();
}

void channel_message_stream_t::complete_send_later() {
    boost::asio::post(io_, wrap([this] {
                          // If the channel closed in the meantime, `on_closed` has taken the
                          // handler and called it with the error.
                          if (send_handler_) {
                              std::exchange(send_handler_, nullptr)(nullptr);
                          }
                      }));
}

void channel_message_stream_t::on_message(boost::asio::const_buffer message) {
    if (receive_handler_ && receive_queue_.empty()) {
        std::exchange(receive_handler_, nullptr)(nullptr, message);
        return;
    }
    receive_queue_.emplace_back(static_cast<const char*>(message.data()), message.size());
    backlog_bytes_ += message.size() + message_overhead;
    report_backlog();
}

void channel_message_stream_t::report_backlog() {
    if (channel_ && link_ && link_->live()) {
        link().set_unread_bytes(*channel_, backlog_bytes_);
    }
}

void channel_message_stream_t::on_closed(std::exception_ptr error) {
    // Stored before any handler runs, so that one calling `send` again gets the error instead of
    // reaching for the released link.
    error_ = error;
    channel_.reset();
    // Kept in a local, since the receive handler below may destroy the stream and the send handler
    // must still be called.
    write_handler_t send_handler = std::exchange(send_handler_, nullptr);
    link_.reset();
    if (receive_queue_.empty() && receive_handler_) {
        std::exchange(receive_handler_, nullptr)(error, boost::asio::const_buffer());
    }
    if (send_handler) {
        send_handler(error);
    }
}

}  // namespace tn::link
