/*
 * Puts each outgoing message in a ClientMessage envelope and sorts each received UplinkMessage to
 * its handler, all over one link. The send operations end in `send_message`, which traces,
 * serialises and passes the frame to the link. Received frames go through `on_message` to
 * `dispatch`, which hands them to the engine base class or to the delegate. Link errors and
 * exceptions from handling a frame meet in `fail`; a null `link_` is the mark of that state.
 */
#include "tn/channel/engine/uplink_ipc.hpp"

#include "tn/channel/engine/trace.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::engine {

namespace {

// The message is turned into text only while tracing is on, so normal traffic does not pay for
// printing.
void trace(const char* arrow, const google::protobuf::Message& message) {
    if (tracing()) {
        util::log_debug("ENGINE channel uplink: ", arrow, io::print_message(trace_printer(), message));
    }
}

}  // namespace

uplink_ipc_t::uplink_ipc_t(remote_engine::ipc_t::delegate_t* engine, delegate_t* delegate,
                           std::unique_ptr<io::message_stream_t> stream)
    : remote_engine::ipc_t(engine),
      delegate_(delegate),
      link_(std::make_unique<io::ipc_link_t>(this, std::move(stream))) {}

void uplink_ipc_t::send(vl::ShellToEngine message) {
    ClientMessage envelope;
    *envelope.mutable_engine() = std::move(message);
    send_message(envelope);
}

void uplink_ipc_t::send_aux_start_session(const std::string& id, const StartSession& start) {
    ClientMessage envelope;
    envelope.mutable_aux()->set_id(id);
    *envelope.mutable_aux()->mutable_start_session() = start;
    send_message(envelope);
}

void uplink_ipc_t::send_aux_data(const std::string& id, std::uint64_t offset, std::string_view bytes,
                                 io::ipc_link_t::completion_t completion) {
    // The envelope is not cleared between pieces: id, offset and bytes are the only fields set in
    // it, and each call overwrites all three.
    auto& aux = *data_envelope_.mutable_aux();
    aux.set_id(id);
    auto& data = *aux.mutable_data();
    data.set_offset(offset);
    data.mutable_buf()->assign(bytes.data(), bytes.size());
    send_message(data_envelope_, std::move(completion));
}

void uplink_ipc_t::send_aux_alarm(const std::string& id, const Alarm& alarm) {
    ClientMessage envelope;
    envelope.mutable_aux()->set_id(id);
    *envelope.mutable_aux()->mutable_alarm() = alarm;
    send_message(envelope);
}

void uplink_ipc_t::send_subscribe() {
    ClientMessage envelope;
    // Touching the empty submessage marks it present; without this call the envelope would carry
    // no kind.
    envelope.mutable_subscribe();
    send_message(envelope);
}

void uplink_ipc_t::send_unsubscribe() {
    ClientMessage envelope;
    envelope.mutable_unsubscribe();
    send_message(envelope);
}

void uplink_ipc_t::send_message(const ClientMessage& message, io::ipc_link_t::completion_t completion) {
    // After a failure the message is dropped, and its completion is destroyed without being run.
    if (!link_) {
        return;
    }
    trace("<-- ", message);
    link_->send(io::serialize_message(message), std::move(completion));
}

void uplink_ipc_t::on_message(const char* data, int size) {
    try {
        UplinkMessage message;
        // Checked apart so that a frame lacking a required field is not also logged by protobuf.
        if (!message.ParsePartialFromArray(data, size) || !message.IsInitialized()) {
            throw io::protobuf_parse_error_t(message.GetDescriptor()->full_name());
        }
        trace("--> ", message);
        // The handler may destroy this codec, so no member is used once `dispatch` has returned.
        dispatch(message);
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

void uplink_ipc_t::dispatch(UplinkMessage& message) {
    switch (message.kind_case()) {
    case UplinkMessage::kEngine:
        // The base class is named because the `on_message` of this class, which takes raw bytes,
        // hides the one that takes an engine message.
        return remote_engine::ipc_t::on_message(std::move(*message.mutable_engine()));
    case UplinkMessage::kInfo:
        return delegate_->on_info(std::move(*message.mutable_info()));
    case UplinkMessage::kAux:
        // An alarm is the one aux message accepted in this direction; any other ends the link
        // through the catch in `on_message`.
        if (!message.aux().has_alarm()) {
            throw std::runtime_error("Unexpected aux message");
        }
        return delegate_->on_aux_alarm(message.aux().id(), message.aux().alarm());
    case UplinkMessage::KIND_NOT_SET:
        break;
    }
    throw std::runtime_error("Unexpected message");
}

void uplink_ipc_t::on_error(std::exception_ptr error) { fail(std::move(error)); }

void uplink_ipc_t::fail(std::exception_ptr error) {
    // The link goes first, so a send made from inside `on_link_error` does nothing. The delegate
    // call stays last because it may destroy this object.
    link_.reset();
    delegate_->on_link_error(std::move(error));
}

}  // namespace tn::channel::engine
