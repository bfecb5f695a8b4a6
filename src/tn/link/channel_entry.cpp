/*
 * Runs a receive loop and a write loop over one framed stream. Receiving hands over a message,
 * then reads on, pauses on a backlog until resumed, or stops on failure. Sending queues strings
 * and writes what has gathered as one batch, the next starting when the last completes. A timer
 * separately watches for large messages that stall. Failures of all three go to the link through
 * `fail_channel`.
 */
#include "tn/link/channel_entry.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/system/system_error.hpp>

#include <iterator>
#include <stdexcept>

namespace tn::link {

// No message waits for ever for room that a link's budget can never give.
static_assert(link_t::receive_budget_limit >=
              2 * (std::size_t{io::length_prefixed_message_stream_t<link_t::proxy_socket_t>::max_message_size} +
                   sizeof(std::uint32_t)));
static_assert(link_t::default_largest_message ==
              io::length_prefixed_message_stream_t<link_t::proxy_socket_t>::max_message_size);

namespace {

// The failures of the framing itself rather than of the channel under it.
bool refused_by_framing(const std::exception_ptr& error) {
    // An exception_ptr reveals its type only when rethrown. System errors count as the channel's,
    // anything else as the framing's.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error&) {
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace

// The stream and `unread_` draw separately on the link's one budget, so data still in the stream
// and messages kept by the delegate add up there. Nothing is read until `start_receive`.
link_t::channel_entry_t::channel_entry_t(link_t& link, channel_iterator position,
                                         std::unique_ptr<vl::ssh::connection::channel_t> channel,
                                         channel_delegate_t* delegate, std::string type, std::uint32_t largest_message)
    : link_(link),
      position_(position),
      stream_(proxy_socket_t(std::move(channel)), decltype(stream_)::default_buffer_size, &link.receive_budget_,
              largest_message),
      unread_(&link.receive_budget_),
      delegate_(delegate),
      type_(std::move(type)) {}

// Messages still unsent when the channel ends would otherwise stay in the link's count for good.
link_t::channel_entry_t::~channel_entry_t() { link_.queued_bytes_ -= queued_bytes_; }

void link_t::channel_entry_t::start_receive() {
    stream_.receive(token_.wrap([this](std::exception_ptr error, boost::asio::const_buffer message) {
        if (error) {
            if (refused_by_framing(error)) {
                util::log_info("Link ", link_.name(), ": channel ", vl::ssh::util::printable(type_),
                               " ends: ", util::exception_message(error));
            }
            link_.fail_channel(position_, std::move(error));
            return;
        }
        // The message lives in the stream's buffer until the next receive, which therefore
        // starts once the delegate has returned, unless it closed the channel; the stream
        // bounds what it hands out in one turn.
        auto receive_on = token_.wrap([this] {
            if (delegate_->input_backlogged()) {
                receive_held_ = true;
                return;
            }
            start_receive();
        });
        delegate_->on_message(message);
        receive_on();
    }));
}

void link_t::channel_entry_t::watch_progress() {
    progress_timer_ = link_.clock_->make_timer();
    last_progress_ = link_.clock_->now();
    arm_progress_check(last_progress_ + progress_check_interval);
}

void link_t::channel_entry_t::arm_progress_check(link_clock_t::time_point at) {
    progress_timer_->async_wait_until(at, token_.wrap([this](const boost::system::error_code& error) {
        if (!error) {
            check_progress();
        }
    }));
}

void link_t::channel_entry_t::check_progress() {
    if (link_.clock_ == nullptr) {
        return;  // the link has left its store
    }
    const link_clock_t::time_point now = link_.clock_->now();
    // Having no large message under way counts as progress, so idle time between messages is not
    // held against the channel. Silence is measured from the check that last saw the count move,
    // not from the byte itself, and can exceed the limit before the channel ends.
    if (!stream_.receiving_large_message() || stream_.received_bytes() != progress_mark_) {
        progress_mark_ = stream_.received_bytes();
        last_progress_ = now;
    } else if (now - last_progress_ >= unfinished_message_time_limit) {
        const std::string reason = "an unfinished message received no byte for " +
                                   std::to_string(unfinished_message_time_limit.count()) + " s";
        util::log_info("Link ", link_.name(), ": channel ", vl::ssh::util::printable(type_), " ends: ", reason);
        link_.fail_channel(position_, std::make_exception_ptr(std::runtime_error(reason)));
        return;
    }
    arm_progress_check(now + progress_check_interval);
}

void link_t::channel_entry_t::resume_receive() {
    if (receive_held_) {
        // Cleared first, so a repeated call does not start a second receive beside the outstanding
        // one.
        receive_held_ = false;
        start_receive();
    }
}

void link_t::channel_entry_t::send(std::string message) {
    queued_bytes_ += message.size();
    link_.queued_bytes_ += message.size();
    send_queue_.push_back(std::move(message));
    // More than one entry means a write is under way, and its completion picks up the new message.
    if (send_queue_.size() == 1) {
        start_write();
    }
}

void link_t::channel_entry_t::start_write() {
    std::list<boost::asio::const_buffer> batch;
    // The buffers point into the queued strings, which therefore stay in the list until the write
    // completes; appending to a std::list moves none of them.
    for (const std::string& message : send_queue_) {
        batch.push_back(boost::asio::buffer(message));
    }
    // Messages queued during the write lie behind the first `count`: if 1 is being written and 2
    // more arrive, completion erases 1 and the next batch takes 2.
    const std::size_t count = batch.size();
    stream_.send(std::move(batch), token_.wrap([this, count](std::exception_ptr error) {
        if (error) {
            link_.fail_channel(position_, std::move(error));
            return;
        }
        const auto end = std::next(send_queue_.begin(), static_cast<std::ptrdiff_t>(count));
        std::size_t sent = 0;
        for (auto message = send_queue_.begin(); message != end; ++message) {
            sent += message->size();
        }
        send_queue_.erase(send_queue_.begin(), end);
        queued_bytes_ -= sent;
        link_.queued_bytes_ -= sent;
        // Settled before the link is told of progress: if a callback from there sent into an empty
        // queue, a check made afterwards would start a second write beside the first.
        if (!send_queue_.empty()) {
            start_write();
        }
        link_.output_progressed();
    }));
}

}  // namespace tn::link
