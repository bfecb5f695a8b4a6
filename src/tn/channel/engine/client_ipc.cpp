/*
 * Translates between the protobuf messages of one engine channel and calls of a delegate. Received
 * bytes go from on_message to handle, which parses them and makes one delegate call; the send
 * functions each wrap their argument in an uplink message that send() serializes onto the link. An
 * exception on the receiving side ends in on_error, which drops the link before telling the
 * delegate, and a missing link is what later turns every send into a no-op.
 */
#include "tn/channel/engine/client_ipc.hpp"

#include "tn/channel/engine/trace.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>

namespace tn::channel::engine {

// The executor is read from the stream before the stream moves into the link, and the name is
// copied into the back-pressure settings before it moves into its member. Members are initialized
// in the order of their declaration, so that order matters here.
client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate),
      executor_(stream->get_executor()),
      link_(std::make_unique<io::ipc_link_t>(static_cast<io::ipc_link_t::delegate_t*>(this), std::move(stream),
                                             io::ipc_link_t::back_pressure_t{name})),
      name_(std::move(name)) {}

client_ipc_t::~client_ipc_t() = default;

// Addresses the message to one session and returns its envelope, in which the caller then sets the
// one kind it sends.
vl::EngineToShell& client_ipc_t::engine_message(UplinkMessage& message, std::uint32_t session_id) {
    auto& envelope = *message.mutable_engine();
    envelope.set_session_id(session_id);
    return envelope;
}

void client_ipc_t::send_callback(std::uint32_t session_id, const vl::Callback& callback) {
    UplinkMessage message;
    *engine_message(message, session_id).mutable_callback() = callback;
    send(message);
}

void client_ipc_t::send_call_result(std::uint32_t session_id, const vl::CallResult& result) {
    UplinkMessage message;
    *engine_message(message, session_id).mutable_call_result() = result;
    send(message);
}

void client_ipc_t::send_call_result_part(std::uint32_t session_id, const vl::CallResultPart& part) {
    UplinkMessage message;
    *engine_message(message, session_id).mutable_call_result_part() = part;
    send(message);
}

void client_ipc_t::send_scan_info(std::uint32_t session_id, const vl::ScanFileInfo& info) {
    UplinkMessage message;
    *engine_message(message, session_id).mutable_info() = info;
    send(message);
}

void client_ipc_t::send_alarm(std::uint32_t session_id, const vl::Alarm& alarm) {
    UplinkMessage message;
    *engine_message(message, session_id).mutable_alarm() = alarm;
    send(message);
}

void client_ipc_t::send_aux_alarm(const std::string& id, const Alarm& alarm) {
    UplinkMessage message;
    message.mutable_aux()->set_id(id);
    *message.mutable_aux()->mutable_alarm() = alarm;
    send(message);
}

void client_ipc_t::send_info(const Info& info) {
    UplinkMessage message;
    *message.mutable_info() = info;
    send(message);
}

void client_ipc_t::send(const UplinkMessage& message) {
    // The link is gone after a failure, and a delegate that is still cleaning up may go on
    // sending.
    if (!link_) {
        return;
    }
    if (tracing()) {
        util::log_debug(name_, ": <-- ", io::print_message(trace_printer(), message));
    }
    link_->send(io::serialize_message(message));
}

void client_ipc_t::on_message(const char* data, int size) {
    try {
        // Exceptions of the delegate's handlers pass through here too, so a handler that throws
        // closes the whole channel. The delegate may destroy this object within on_error, so
        // nothing may follow that call.
        handle(data, size);
    } catch (...) {
        on_error(std::current_exception());
    }
}

void client_ipc_t::handle(const char* data, int size) {
    ClientMessage message;
    if (!message.ParseFromArray(data, size)) {
        throw io::protobuf_parse_error_t(message.GetTypeName());
    }
    if (tracing()) {
        util::log_debug(name_, ": --> ", io::print_message(trace_printer(), message));
    }
    // The message is local to this call, so its parts are moved out to the delegate rather than
    // copied. The aux id is passed as a reference into it and is valid only until the handler
    // returns.
    switch (message.kind_case()) {
    case ClientMessage::kAux: {
        auto& aux = *message.mutable_aux();
        switch (aux.kind_case()) {
        case ClientAuxMessage::kStartSession:
            return delegate_->on_aux_start_session(aux.id(), std::move(*aux.mutable_start_session()));
        case ClientAuxMessage::kData:
            return delegate_->on_aux_data(aux.id(), std::move(*aux.mutable_data()));
        case ClientAuxMessage::kAlarm:
            return delegate_->on_aux_alarm(aux.id(), std::move(*aux.mutable_alarm()));
        case ClientAuxMessage::KIND_NOT_SET:
            break;
        }
        // Reached when the inner kind is not set, which is also how protobuf presents a kind that
        // this side's schema does not know.
        throw std::runtime_error("Unexpected aux message");
    }
    case ClientMessage::kEngine: {
        auto& envelope = *message.mutable_engine();
        const auto id = envelope.session_id();
        switch (envelope.kind_case()) {
        case vl::ShellToEngine::kStartSession:
            return delegate_->on_start_session(id, std::move(*envelope.mutable_start_session()));
        case vl::ShellToEngine::kCall:
            return delegate_->on_call_received(id, std::move(*envelope.mutable_call()));
        case vl::ShellToEngine::kCallbackResult:
            return delegate_->on_callback_result(id, std::move(*envelope.mutable_callback_result()));
        case vl::ShellToEngine::kUpdateSession:
            return delegate_->on_update_session(id, std::move(*envelope.mutable_update_session()));
        case vl::ShellToEngine::kAlarm:
            return delegate_->on_alarm(id, std::move(*envelope.mutable_alarm()));
        case vl::ShellToEngine::KIND_NOT_SET:
            break;
        }
        throw std::runtime_error("Unexpected engine message");
    }
    case ClientMessage::kSubscribe:
        return delegate_->on_subscribe();
    case ClientMessage::kUnsubscribe:
        return delegate_->on_unsubscribe();
    case ClientMessage::KIND_NOT_SET:
        break;
    }
    throw std::runtime_error("Unexpected message");
}

void client_ipc_t::on_error(std::exception_ptr error) {
    // Reset first, so that whatever the delegate sends while it handles the error is dropped in
    // send().
    link_.reset();
    delegate_->on_link_error(std::move(error));  // may destroy this codec
}

}  // namespace tn::channel::engine
