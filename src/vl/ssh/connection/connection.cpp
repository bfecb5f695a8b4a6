/*
 * Runs the SSH connection protocol on top of one transport. Received packets enter at
 * `packet_received`, which dispatches on the message number and then asks the transport for the
 * next packet, while outgoing messages are built as payload strings and leave through
 * `send_packet` or `send_data_packet`. Replies are matched in two ways: channel opens by local id,
 * global requests purely by order. The held transport doubles as the "still connected" flag: the
 * paths that end the connection release it first, then fail the channels, and drop the pending
 * state last.
 */
#include "vl/ssh/connection/connection.hpp"

#include "vl/ssh/connection/messages.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"
#include "vl/ssh/io/timer_impl.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/post_destruction.hpp"
#include "vl/ssh/util/printable.hpp"
#include "vl/ssh/vendor.hpp"

namespace vl::ssh::connection {

namespace {

// Passed to the protocol exceptions thrown here, so that an error shows which layer raised it.
constexpr const char* context = "ssh-connection";
// Adjacent literals are joined by the compiler, so `VENDOR_DOMAIN` has to be a string literal
// macro. The name@domain form is the SSH convention for privately defined request names.
constexpr const char* keepalive_request = "keep-alive@" VENDOR_DOMAIN;

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::connection, level, "Connection: ", parts...);
}

// The peer's window and maximum packet of CHANNEL_OPEN and CHANNEL_OPEN_CONFIRMATION.
channel_params_t read_channel_params(util::in_payload_t& in) {
    // The fields are read in wire order, window first.
    channel_params_t params;
    params.set_window_size(in.read_uint32());
    params.set_max_packet_size(in.read_uint32());
    // A window of 0 is accepted, because a window adjust can raise it later. The maximum packet
    // size cannot change after the open, so with 0 no data could ever be sent.
    if (params.max_packet_size() == 0) {
        throw protocol_error("Invalid channel maximum packet size", context);
    }
    return params;
}

}  // namespace

// `channels_` receives `*this` while the object is still being built, which works because the
// map's constructor only stores the reference. The default timer maker captures `io` by reference,
// so the context must outlive the connection.
connection_t::connection_t(boost::asio::io_context& io, std::unique_ptr<transport::transport_layer_t> transport,
                           timer_maker_t make_timer)
    : io_(io), transport_(std::move(transport)), channels_(io, *this), make_timer_(std::move(make_timer)) {
    if (!make_timer_) {
        make_timer_ = [&io] { return std::make_unique<io::timer_impl_t>(io); };
    }
}

// A connection already ended by an error or by `disconnect` has no transport left, and nothing is
// sent. Otherwise the full `disconnect` path runs in the destructor body, while the members it
// uses still exist.
connection_t::~connection_t() {
    if (transport_) {
        disconnect(reason_code(disconnect_reason_t::by_application), "");
    }
}

void connection_t::start(delegate_t* delegate) {
    delegate_ = delegate;
    if (!transport_) {
        return;
    }
    // The delegate is set before the first packet is requested, so that the packet has a receiver.
    // Only one packet is requested here; `packet_received` keeps the chain going.
    transport_->set_delegate(this);
    transport_->request_packet();
    if (keepalive_timer_) {
        arm_keepalive();
    }
}

// May be called again to change the settings; the count of quiet intervals then restarts from 0.
void connection_t::set_keepalive_parameters(std::uint64_t interval_ms, std::uint64_t max_unanswered) {
    keepalive_interval_ms_ = interval_ms;
    keepalive_max_ = max_unanswered;
    *quiet_ticks_ = 0;
    if (interval_ms == 0) {
        // Besides dropping the timer, this replaces the counting filter with one that simply lets
        // each message through.
        keepalive_timer_.reset();
        if (transport_) {
            transport_->set_message_filter(
                [](boost::asio::const_buffer) { return transport::transport_layer_t::message_treatment_t::process; });
        }
        return;
    }
    keepalive_timer_ = make_timer_();
    if (transport_) {
        install_keepalive_filter();
        arm_keepalive();
    }
}

// The filter holds its own share of the counter instead of capturing `this`. The transport's
// destruction is handed to `post_destruction`, so the filter may outlive the connection, and the
// counter must stay valid for it.
void connection_t::install_keepalive_filter() {
    // Every packet that arrives, of any kind, shows that the peer is alive.
    transport_->set_message_filter([ticks = quiet_ticks_](boost::asio::const_buffer) {
        *ticks = 0;
        return transport::transport_layer_t::message_treatment_t::process;
    });
}

// Starts a single wait; `keepalive_tick` arms the next one, so the ticks stop as soon as it
// returns early.
void connection_t::arm_keepalive() {
    keepalive_timer_->async_wait(std::chrono::milliseconds(keepalive_interval_ms_),
                                 token_.wrap([this] { keepalive_tick(); }));
}

void connection_t::keepalive_tick() {
    if (!transport_) {
        return;
    }
    // The count goes up on each tick and back to 0 on an arriving packet. With a maximum of 3,
    // ticks 1, 2 and 3 without traffic each send a request, and the fourth ends the connection
    // because 4 > 3. With a maximum of 0 the first quiet tick ends it.
    if (++*quiet_ticks_ > keepalive_max_) {
        // The peer is gone: nothing is sent to it any more.
        transport_->close();
        // Released before the channels and the delegate hear of the loss, so whatever their
        // callbacks try to send finds no transport and is dropped.
        release_transport();
        const boost::system::error_code lost = make_error_code(disconnect_reason_t::connection_lost);
        keepalive_timer_.reset();
        channels_.fail_all(lost);
        if (delegate_ != nullptr) {
            delegate_->failed(lost);
        }
        clear_pending();
        return;
    }
    // The handler does nothing but must not be empty, since its presence is what sets want_reply.
    // Success or failure makes no difference: either reply resets the counter by arriving. It also
    // takes its place in `reply_handlers_`, which keeps later replies matched.
    send_global_request(keepalive_request, "", [](bool, boost::asio::const_buffer) {});
    arm_keepalive();
}

void connection_t::open_channel(channel_open_request_t request, open_callback_t callback) {
    if (!transport_) {
        return;
    }
    channel_id_allocator_t::handle_t id = ids_.allocate();
    // The number is copied out now because the handle itself is moved into the pending entry
    // below.
    const auto local_id = static_cast<std::uint32_t>(id.id());
    std::string payload;
    util::write_byte(payload, messages::channel_open);
    util::write_string(payload, request.type);
    util::write_uint32(payload, local_id);
    util::write_uint32(payload, request.params.window_size());
    util::write_uint32(payload, request.params.max_packet_size());
    // The type-specific data has no length prefix; it is whatever follows the fixed fields, so it
    // must be written last.
    util::write_raw(payload, request.data);
    // The entry is stored before the message goes out, so a reply will find it. It owns the id
    // handle while the open is unanswered, and the local parameters, which are needed once the
    // peer confirms.
    pending_opens_[local_id] = pending_open_t{std::move(callback), std::move(id), request.params};
    log(log_level_t::information, "sending SSH_MSG_CHANNEL_OPEN (type=", util::printable(request.type),
        ", sender_channel=", local_id, ", local_window=", request.params.window_size(),
        ", local_max_packet_size=", request.params.max_packet_size(), ", +", request.data.size(),
        " channel-specific bytes)");
    send_packet(std::move(payload));
}

void connection_t::send_global_request(const std::string& name, const std::string& data, reply_handler_t handler) {
    if (!transport_) {
        return;
    }
    const bool want_reply = static_cast<bool>(handler);
    std::string payload;
    util::write_byte(payload, messages::global_request);
    util::write_string(payload, name);
    util::write_boolean(payload, want_reply);
    util::write_raw(payload, data);
    log(log_level_t::information, "sending SSH_MSG_GLOBAL_REQUEST (type=", util::printable(name),
        ", want_reply=", want_reply ? 1 : 0, ", +", data.size(), " request-specific bytes)");
    send_packet(std::move(payload));
    if (want_reply) {
        // Replies carry no request id, so the queue order is the only link between a reply and its
        // request. A request sent without want_reply must not add an entry, or later replies would
        // reach the wrong handler.
        reply_handlers_.push_back(std::move(handler));
    }
}

void connection_t::disconnect(std::uint32_t reason, const std::string& description) {
    // Cleared first, even without a transport, so that nothing triggered by the shutdown reaches
    // the delegate.
    delegate_ = nullptr;
    if (!transport_) {
        return;
    }
    keepalive_timer_.reset();
    // The message has to be handed over before the release, after which nothing more can be sent.
    transport_->disconnect(reason, description);
    release_transport();
    channels_.fail_all(make_error_code(error_t::canceled));
    clear_pending();
}

// Called by the transport on an error. Channels are finished before the delegate is told, and both
// see the same error code.
void connection_t::failed(const exception_t& error) {
    keepalive_timer_.reset();
    release_transport();
    channels_.fail_all(error.code());
    if (delegate_ != nullptr) {
        delegate_->failed(error.code());
    }
    clear_pending();
}

void connection_t::output_drained() {
    // Must come before `resume_writes`: `output_congested` compares this counter with the mark,
    // and a stale value would stop the channels again at once.
    queued_bytes_ = 0;
    if (reading_paused_ && transport_) {
        // Makes up for the one request that `packet_received` withheld. Without the flag, a drain
        // during normal reading would ask for a second packet.
        reading_paused_ = false;
        log(log_level_t::information, "output drained, reading again");
        transport_->request_packet();
    }
    channels_.resume_writes();
    if (delegate_ != nullptr) {
        delegate_->output_drained();
    }
}

void connection_t::send_packet(std::string payload) {
    if (!transport_) {
        return;
    }
    // The size is read before the payload is moved away. A payload of 100 bytes adds 148 to the
    // count.
    queued_bytes_ += payload.size() + packet_overhead;
    transport_->send(std::move(payload));
}

void connection_t::send_data_packet(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                                    std::size_t length) {
    if (!transport_) {
        return;
    }
    // Counts `length` rather than the size of the buffers in `body`, because only that many bytes
    // of them are sent.
    queued_bytes_ += head.size() + length + packet_overhead;
    transport_->send_gathered(head, body, length);
}

// Later checks of `transport_` rely on the pointer being empty after this move.
void connection_t::release_transport() {
    // The transport may be running the call that ended the connection.
    util::post_destruction(io_, std::move(transport_));
}

// Callbacks for unanswered opens and global requests are destroyed here without being called.
// Advancing the serial makes late answers harmless: with first serial 5 and three queued requests
// it becomes 8, so answers for 5 to 7 are ignored.
void connection_t::clear_pending() {
    first_received_serial_ += received_requests_.size();
    received_requests_.clear();
    reply_handlers_.clear();
    pending_opens_.clear();
}

// Handlers throw on malformed or unexpected messages, and in that case no further packet is
// requested here.
void connection_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    switch (number) {
    case messages::global_request:
        handle_global_request(in);
        break;
    case messages::request_success:
        handle_reply(true, in);
        break;
    case messages::request_failure:
        handle_reply(false, in);
        break;
    case messages::channel_open:
        handle_channel_open(in);
        break;
    case messages::channel_open_confirmation:
        handle_open_confirmation(in);
        break;
    case messages::channel_open_failure:
        handle_open_failure(in);
        break;
    default:
        // The open messages have cases of their own above, so what remains valid is the contiguous
        // range from window adjust to channel failure, which belongs to the channels map.
        if (number < messages::channel_window_adjust || number > messages::channel_failure) {
            throw unexpected_message_type_error(number, context);
        }
        channels_.message_received(number, in);
        break;
    }
    // A handler may have run a callback that disconnected, so the transport is checked again
    // before it is used.
    if (!transport_) {
        return;
    }
    // Checked after the handler, so replies it has just queued are counted. The mark is 2,097,152
    // bytes; exactly that much still lets reading continue.
    if (queued_bytes_ > input_pause_mark) {
        log(log_level_t::information, "output above ", input_pause_mark, " bytes, reading stops until it drains");
        reading_paused_ = true;
        return;
    }
    transport_->request_packet();
}

// Nothing is sent until the delegate calls the responder, which may happen after this method has
// returned; the peer's id and parameters are therefore captured by value.
void connection_t::handle_channel_open(util::in_payload_t& in) {
    const std::string type = in.read_string_copy();
    const std::uint32_t remote_id = in.read_uint32();
    const channel_params_t remote = read_channel_params(in);
    const boost::asio::const_buffer data = in.remaining();
    log(log_level_t::information, "received SSH_MSG_CHANNEL_OPEN (sender_channel=", remote_id,
        ", remote_window_size=", remote.window_size(), ", remote_max_packet_size=", remote.max_packet_size(), ", +",
        data.size(), " channel-specific bytes)");
    if (delegate_ == nullptr) {
        return;
    }
    // The wrapped call runs only while the connection lives; the responder returns its result.
    auto respond = token_.wrap([this, remote_id, remote](std::uint32_t reason, const std::string& description,
                                                         const std::string& reply_data, const channel_params_t& local,
                                                         std::unique_ptr<channel_t>* result) {
        *result = respond_to_open(remote_id, remote, reason, description, reply_data, local);
    });
    delegate_->channel_open_requested(type, data,
                                      [respond](std::uint32_t reason, std::string description, std::string reply_data,
                                                channel_params_t local) mutable {
                                          // Stays null when the connection no longer exists,
                                          // because the wrapped call that would fill it is then
                                          // skipped.
                                          std::unique_ptr<channel_t> result;
                                          respond(reason, description, reply_data, local, &result);
                                          return result;
                                      });
}

std::unique_ptr<channel_t> connection_t::respond_to_open(std::uint32_t remote_id, const channel_params_t& remote,
                                                         std::uint32_t reason, const std::string& description,
                                                         const std::string& data, const channel_params_t& local) {
    if (!transport_) {
        return nullptr;
    }
    if (reason != 0) {
        std::string payload;
        util::write_byte(payload, messages::channel_open_failure);
        util::write_uint32(payload, remote_id);
        util::write_uint32(payload, reason);
        util::write_string(payload, description);
        // The failure message ends with a language tag, sent empty here; `handle_open_failure`
        // reads and discards the same field.
        util::write_string(payload, std::string_view());
        log(log_level_t::information, "refusing channel open (recepient_channel=", remote_id, ", reason=", reason,
            ", description='", util::printable(description), "')");
        send_packet(std::move(payload));
        return nullptr;
    }
    channel_id_allocator_t::handle_t id = ids_.allocate();
    const auto local_id = static_cast<std::uint32_t>(id.id());
    // The channel is registered before the confirmation is sent, so it can already be found when
    // the peer, once it knows the id, starts using it. `local_id` was taken earlier because the
    // handle moves into the map here.
    std::unique_ptr<channel_t> channel = channels_.open(std::move(id), remote_id, local, remote);
    log(log_level_t::information, "sending SSH_MSG_CHANNEL_OPEN_CONFIRMATION (recepient_channel=", remote_id,
        ", sender_channel=", local_id, ", local_window=", local.window_size(), ", local_max_packet_size='",
        local.max_packet_size(), ", +", data.size(), " channel-specific bytes)");
    std::string payload;
    util::write_byte(payload, messages::channel_open_confirmation);
    util::write_uint32(payload, remote_id);
    util::write_uint32(payload, local_id);
    util::write_uint32(payload, local.window_size());
    util::write_uint32(payload, local.max_packet_size());
    util::write_raw(payload, data);
    send_packet(std::move(payload));
    return channel;
}

// Removing the entry means an open can be answered only once: a second confirmation or failure for
// the same id throws, as does an id that was never requested.
connection_t::pending_open_t connection_t::take_pending_open(std::uint32_t local_id) {
    const auto found = pending_opens_.find(local_id);
    if (found == pending_opens_.end()) {
        log(log_level_t::errors, "error: channel ", local_id, " not found");
        throw channel_not_found_error(local_id);
    }
    pending_open_t pending = std::move(found->second);
    pending_opens_.erase(found);
    return pending;
}

void connection_t::handle_open_confirmation(util::in_payload_t& in) {
    const std::uint32_t local_id = in.read_uint32();
    const std::uint32_t remote_id = in.read_uint32();
    const channel_params_t remote = read_channel_params(in);
    const boost::asio::const_buffer data = in.remaining();
    log(log_level_t::information, "received SSH_MSG_CHANNEL_OPEN_CONFIRMATION (recepient_channel=", local_id,
        ", sender_channel=", remote_id, ", remote_window_size=", remote.window_size(),
        ", remote_max_packet_size=", remote.max_packet_size(), ", +", data.size(), " channel-specific bytes)");
    pending_open_t pending = take_pending_open(local_id);
    // The id handle passes from the pending entry to the open channel, so the number stays
    // reserved without a gap. The channel is in the map before the callback receives it.
    std::unique_ptr<channel_t> channel = channels_.open(std::move(pending.id), remote_id, pending.local, remote);
    pending.callback(0, "", data, std::move(channel));
}

void connection_t::handle_open_failure(util::in_payload_t& in) {
    const std::uint32_t local_id = in.read_uint32();
    const std::uint32_t reason = in.read_uint32();
    std::string description = in.read_string_copy();
    in.read_string();
    // The language tag must be the last field. Extra bytes are rejected before the pending entry
    // is touched.
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    log(log_level_t::information, "received SSH_MSG_CHANNEL_OPEN_FAILURE (recepient_channel=", local_id,
        ", reason=", reason, ", description='", util::printable(description), "', +language_tag)");
    // Only the callback is kept; the rest of the entry, including the id handle, is destroyed at
    // the end of this statement, before the callback runs.
    open_callback_t callback = take_pending_open(local_id).callback;
    callback(reason, std::move(description), boost::asio::const_buffer(), nullptr);
}

void connection_t::handle_reply(bool success, util::in_payload_t& in) {
    const boost::asio::const_buffer data = in.remaining();
    const char* name = success ? "SSH_MSG_REQUEST_SUCCESS" : "SSH_MSG_REQUEST_FAILURE";
    log(log_level_t::information, "received ", name, " (+", data.size(), " request-specific bytes)");
    // A reply with no outstanding request cannot be matched to anything, so it is a protocol error
    // rather than something to ignore.
    if (reply_handlers_.empty()) {
        log(log_level_t::errors, "error: unexpected ", name);
        throw unexpected_message_type_error(success ? messages::request_success : messages::request_failure, context);
    }
    // Only a success reply may carry data.
    if (!success && !in.empty()) {
        throw invalid_message_format_error(context);
    }
    // Moved out and popped before the call, because the handler may send another request or
    // disconnect, which changes or clears the queue while it is still running.
    reply_handler_t handler = std::move(reply_handlers_.front());
    reply_handlers_.pop_front();
    handler(success, success ? data : boost::asio::const_buffer());
}

void connection_t::handle_global_request(util::in_payload_t& in) {
    const std::string name = in.read_string_copy();
    const bool want_reply = in.read_boolean();
    const boost::asio::const_buffer data = in.remaining();
    log(log_level_t::information, "received SSH_MSG_GLOBAL_REQUEST (type=", util::printable(name),
        ", want_reply=", want_reply ? 1 : 0, ", +", data.size(), " request-specific bytes)");
    // The serial identifies the request independently of its position, which shifts as earlier
    // entries are removed. The entry is queued before the delegate is told, so an immediate answer
    // finds it. Requests that want no reply are queued as well.
    const std::uint64_t serial = first_received_serial_ + received_requests_.size();
    received_requests_.push_back(received_request_t{false, want_reply, false, {}});
    if (delegate_ == nullptr) {
        return;
    }
    delegate_->global_request_received(name, data, token_.wrap([this, serial](bool success, std::string reply_data) {
        answer_global_request(serial, success, std::move(reply_data));
    }));
}

// Accepts answers in any order but sends the replies in the order of the requests, since the peer
// matches them by position. With serials 5, 6 and 7 queued, an answer to 6 is only stored at index
// 1; the answer to 5 then sends both replies, and the first serial becomes 7.
void connection_t::answer_global_request(std::uint64_t serial, bool success, std::string data) {
    // A request dropped with the pending state has a serial below the queue's first.
    if (!transport_ || serial < first_received_serial_ ||
        serial - first_received_serial_ >= received_requests_.size()) {
        return;
    }
    log(log_level_t::trace, "global request handled");
    received_request_t& entry = received_requests_[serial - first_received_serial_];
    entry.answered = true;
    entry.success = success;
    entry.data = std::move(data);
    while (!received_requests_.empty() && received_requests_.front().answered) {
        received_request_t front = std::move(received_requests_.front());
        received_requests_.pop_front();
        // Advances together with the pop, so that serial minus first serial remains the index into
        // the queue.
        ++first_received_serial_;
        // Such an entry leaves the queue silently; a reply to it would be taken by the peer as the
        // answer to another request.
        if (!front.want_reply) {
            continue;
        }
        std::string payload;
        if (front.success) {
            util::write_byte(payload, messages::request_success);
            util::write_raw(payload, front.data);
            log(log_level_t::information, "sending SSH_MSG_REQUEST_SUCCESS (+", front.data.size(),
                " request-specific bytes)");
        } else {
            util::write_byte(payload, messages::request_failure);
            log(log_level_t::information, "sending SSH_MSG_REQUEST_FAILURE");
        }
        send_packet(std::move(payload));
    }
}

}  // namespace vl::ssh::connection
