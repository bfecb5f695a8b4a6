#include "tn/io/ipc_link.hpp"

#include "tn/util/log.hpp"

#include <stdexcept>

namespace tn::io {

ipc_link_t::ipc_link_t(delegate_t* delegate, std::unique_ptr<message_stream_t> stream,
                       std::optional<back_pressure_t> back_pressure)
    : delegate_(delegate), stream_(std::move(stream)), back_pressure_(std::move(back_pressure)) {
    recv_next();
}

ipc_link_t::~ipc_link_t() {
    pending_.clear();
    in_flight_.clear();
    stream_.reset();
    token_.cancel();
}

void ipc_link_t::send(message_buffer_t message, completion_t completion) {
    if (!stream_) {
        return;  // failed: nothing is written any more
    }
    queued_output_ += message.size + message_overhead;
    pending_.push_back({std::move(message), std::move(completion)});
    if (in_flight_.empty()) {
        send_next();
    }
    watch_stall();
}

void ipc_link_t::recv_next() {
    stream_->receive(token_.wrap([this](std::exception_ptr error, boost::asio::const_buffer message) {
        if (error) {
            return fail(std::move(error));
        }
        // Decided after the delegate has handled the message and queued its answers, in the
        // same turn unless the delegate destroyed the link or it failed meanwhile. The stream
        // never completes a receive inside the call, so this does not recurse.
        auto receive_on = token_.wrap([this] { receive_or_hold(); });
        delegate_->on_message(static_cast<const char*>(message.data()), static_cast<int>(message.size()));
        receive_on();
    }));
}

void ipc_link_t::receive_or_hold() {
    if (output_above_mark()) {
        receive_held_ = true;
        return;
    }
    recv_next();
}

bool ipc_link_t::output_above_mark() const {
    return back_pressure_ && queued_output_ + withheld_output_ > back_pressure_->output_mark;
}

void ipc_link_t::set_withheld_output(std::size_t bytes) {
    withheld_output_ = bytes;
    if (!stream_) {
        return;
    }
    watch_stall();
    if (receive_held_ && !output_above_mark()) {
        receive_held_ = false;
        recv_next();
    }
}

void ipc_link_t::send_next() {
    std::list<boost::asio::const_buffer> messages;
    std::size_t batch_bytes = 0;
    in_flight_output_ = 0;
    while (!pending_.empty() && messages.size() < max_batch_messages &&
           (messages.empty() || batch_bytes + pending_.front().message.size <= max_batch_bytes)) {
        const message_buffer_t& message = pending_.front().message;
        messages.emplace_back(message.data.get(), message.size);
        batch_bytes += message.size;
        in_flight_output_ += message.size + message_overhead;
        in_flight_.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    stream_->send(std::move(messages), token_.wrap([this](std::exception_ptr error) { on_sent(std::move(error)); }));
}

void ipc_link_t::on_sent(std::exception_ptr error) {
    if (error) {
        return fail(std::move(error));
    }
    queued_output_ -= in_flight_output_;
    taken_ += in_flight_output_;
    for (auto& entry : in_flight_) {
        if (entry.completion) {
            entry.completion(nullptr);
        }
    }
    in_flight_.clear();
    if (!pending_.empty()) {
        send_next();
    }
    if (receive_held_ && !output_above_mark()) {
        receive_held_ = false;
        recv_next();
    }
}

void ipc_link_t::watch_stall() {
    if (stall_watched_ || !output_above_mark()) {
        return;
    }
    stall_watched_ = true;
    if (!stall_timer_) {
        stall_timer_ = back_pressure_->make_stall_timer ? back_pressure_->make_stall_timer()
                                                        : util::make_steady_wait_timer(stream_->get_executor());
    }
    wait_for_stall();
}

void ipc_link_t::wait_for_stall() {
    taken_at_start_ = taken_;
    stall_timer_->async_wait(
        std::chrono::duration_cast<std::chrono::milliseconds>(back_pressure_->stall_limit),
        token_.wrap([this](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (!output_above_mark()) {
                stall_watched_ = false;
                return;
            }
            const std::size_t taken = taken_ - taken_at_start_;
            if (taken >= back_pressure_->min_taken_bytes) {
                return wait_for_stall();
            }
            const double seconds = std::chrono::duration<double>(back_pressure_->stall_limit).count();
            util::log_warning(back_pressure_->peer_name, ": closing the connection: ",
                              pending_.size() + in_flight_.size(), " answers unread and ", taken, " bytes taken in ",
                              seconds, " s");
            fail(std::make_exception_ptr(std::runtime_error("the peer does not take its answers")));
        }));
}

void ipc_link_t::fail(std::exception_ptr error) {
    stream_.reset();
    token_.cancel();
    in_flight_.clear();
    pending_.clear();
    queued_output_ = 0;
    stall_timer_.reset();
    delegate_->on_error(std::move(error));
}

}  // namespace tn::io
