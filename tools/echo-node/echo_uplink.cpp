/*
 * Carries echo requests to the uplink node over one channel, opened on demand. Requests wait in
 * waiting_ until there is a channel; sending moves their callbacks to in_flight_, where each
 * incoming message is matched to the oldest one. Replies carry no identifier, so this order is all
 * that pairs them with requests.
 */
#include "echo_uplink.hpp"

#include "text_message.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <utility>

namespace echo_node {

echo_uplink_t::echo_uplink_t(std::unique_ptr<tn::channel::channel_provider_t> provider)
    : provider_(std::move(provider)) {}

void echo_uplink_t::forward(std::string payload, answer_t answer) {
    waiting_.push_back({std::move(payload), std::move(answer)});
    if (channel_) {
        send_waiting();
        return;
    }
    // One request to the provider at a time; payloads arriving meanwhile just join the queue.
    if (!requesting_) {
        requesting_ = true;
        provider_->get_channel(wrap([this](std::exception_ptr error, std::unique_ptr<tn::io::message_stream_t> stream) {
            on_channel(std::move(error), std::move(stream));
        }));
    }
}

void echo_uplink_t::on_channel(std::exception_ptr error, std::unique_ptr<tn::io::message_stream_t> stream) {
    // Cleared before the callbacks run, so that one which forwards again can ask for a new
    // channel.
    requesting_ = false;
    if (error) {
        const std::string reason = tn::util::exception_message(error);
        tn::util::log_info("Echo uplink: no channel: ", reason);
        // The queue is emptied first, so a request added by a callback lands in a fresh queue and
        // is not failed with this batch.
        for (waiting_t& request : std::exchange(waiting_, {})) {
            request.answer("error " + reason);
        }
        return;
    }
    tn::util::log_info("Echo uplink: channel opened");
    channel_ = std::make_unique<tn::io::ipc_link_t>(this, std::move(stream));
    send_waiting();
}

void echo_uplink_t::send_waiting() {
    for (waiting_t& request : std::exchange(waiting_, {})) {
        // Queued before the send, in the same order, so the callback is in place whenever the
        // reply or an error arrives.
        in_flight_.push_back(std::move(request.answer));
        channel_->send(text_message(request.payload));
    }
}

void echo_uplink_t::on_message(const char* data, int size) {
    if (in_flight_.empty()) {
        tn::util::log_error("Echo uplink: an answer nobody asked for");
        return;
    }
    // Taken off the queue before it is called, so a callback that forwards again finds the queue
    // consistent.
    const answer_t answer = std::move(in_flight_.front());
    in_flight_.pop_front();
    answer(std::string(data, static_cast<std::size_t>(size)));
}

void echo_uplink_t::on_error(std::exception_ptr error) {
    const std::string reason = tn::util::exception_message(error);
    tn::util::log_info("Echo uplink: channel lost: ", reason);
    // Dropped before the callbacks run, so that a new request from one of them asks the provider
    // instead of using the lost channel.
    channel_.reset();
    for (const answer_t& answer : std::exchange(in_flight_, {})) {
        answer("error " + reason);
    }
}

}  // namespace echo_node
