/*
 * Translates between serialized engine messages on a local link and typed calls. Incoming data is
 * parsed, checked and passed to the delegate on the same call stack; outgoing calls fill in a tag
 * and payload and share one method that traces, serializes and queues. Errors from the link and
 * from handling meet in one place, which drops the link before it tells the delegate. From then on
 * the null link marks the codec as closed.
 */
#include "tn/adaptor/se/client_ipc.hpp"

#include "tn/io/message_printer.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/remote_engine/trace_fields.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <utility>

namespace tn::adaptor::se {

namespace {

// The local engine link's filter: its reports' logs summarised, their paths shown as text.
const io::message_printer_t& printer() {
    // Built on first use and then shared by the codecs of all clients.
    static const io::message_printer_t filter = remote_engine::make_engine_link_printer();
    return filter;
}

bool tracing() { return client_ipc_t::debug_ipc && util::log_enabled(util::log_level_t::debug); }

// Reading an unset field would return protobuf's default, so absence is kept apart for the
// delegate to decide on.
std::optional<::se::Priority> priority_of(const ::se::ClientMessage& message) {
    if (!message.has_priority()) {
        return std::nullopt;
    }
    return message.priority();
}

}  // namespace

bool client_ipc_t::debug_ipc = false;

// Members are initialised in the order the class declares them: link_ reads `name` before name_
// moves it away. Declaring name_ first would give the link a moved-from string.
client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate),
      link_(std::make_unique<io::ipc_link_t>(static_cast<io::ipc_link_t::delegate_t*>(this), std::move(stream),
                                             io::ipc_link_t::back_pressure_t{name})),
      name_(std::move(name)) {}

// The serial repeats that of the request, which lets a client match answers that arrive in a
// different order. The report is copied, so the caller's stays unchanged.
void client_ipc_t::send_scan_file_result(std::uint32_t serial, const vl::ScanReport& report) {
    ::se::ServerMessage message;
    message.set_tag(::se::ServerMessage::SCAN_FILE_RESULT);
    message.set_serial(serial);
    *message.mutable_scan_report() = report;
    send(message);
}

void client_ipc_t::send_scan_file_info(std::uint32_t serial, const ::se::ScanFileInfo& info) {
    ::se::ServerMessage message;
    message.set_tag(::se::ServerMessage::SCAN_FILE_INFO);
    message.set_serial(serial);
    *message.mutable_scan_info() = info;
    send(message);
}

void client_ipc_t::send_scan_boot_result(std::uint32_t serial, const vl::ScanReport& report) {
    ::se::ServerMessage message;
    message.set_tag(::se::ServerMessage::SCAN_BOOT_RESULT);
    message.set_serial(serial);
    *message.mutable_scan_report() = report;
    send(message);
}

// No serial is set, because a notification answers no particular request.
void client_ipc_t::send_info_notification(const vl::SEAppInfo& info) {
    ::se::ServerMessage message;
    message.set_tag(::se::ServerMessage::INFO_NOTIFICATION);
    *message.mutable_info() = info;
    send(message);
}

void client_ipc_t::send(const ::se::ServerMessage& message) {
    // The delegate may still hold the codec after a failure and try to answer a request then.
    if (!link_) {
        return;
    }
    if (tracing()) {
        // The arrows are drawn from the client's side: "<--" goes to it and "-->" comes from it.
        util::log_debug(name_, ": <-- ", io::print_message(printer(), message));
    }
    link_->send(io::serialize_message(message));
}

// The delegate runs inside handle, so an exception it throws also ends the connection. Nothing may
// follow the call to fail, which can destroy this object.
void client_ipc_t::on_message(const char* data, int size) {
    try {
        handle(data, size);
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

// A parsed message always has its one tag: the closed enumeration turns any other value into
// a missing required field, so the parse fails first.
void client_ipc_t::handle(const char* data, int size) {
    ::se::ClientMessage message;
    if (!message.ParseFromArray(data, size)) {
        throw io::protobuf_parse_error_t(message.GetTypeName());
    }
    if (tracing()) {
        util::log_debug(name_, ": --> ", io::print_message(printer(), message));
    }
    switch (message.tag()) {
    case ::se::ClientMessage::SCAN_FILE_REQUEST:
        // The parser does not tie the tag to its payload: a message tagged SCAN_FILE_REQUEST that
        // carries only a boot request parses and is refused here.
        if (!message.has_serial() || !message.has_scan_file_request()) {
            throw io::protobuf_parse_error_t(message.GetTypeName());
        }
        delegate_->on_scan_file_request(message.serial(), message.scan_file_request(), priority_of(message));
        break;
    case ::se::ClientMessage::SCAN_BOOT_REQUEST:
        if (!message.has_serial() || !message.has_scan_boot_request()) {
            throw io::protobuf_parse_error_t(message.GetTypeName());
        }
        delegate_->on_scan_boot_request(message.serial(), message.scan_boot_request(), priority_of(message));
        break;
    case ::se::ClientMessage::SUBSCRIBE_INFO:
        delegate_->on_subscribe_info();
        break;
    case ::se::ClientMessage::UNSUBSCRIBE_INFO:
        delegate_->on_unsubscribe_info();
        break;
    case ::se::ClientMessage::REMOTE_SHELL_MESSAGE:
        // The protocol declares this tag but this end does not accept it; the exception travels
        // through on_message to fail and closes the link.
        throw std::runtime_error("unexpected message");
    }
}

void client_ipc_t::on_error(std::exception_ptr error) { fail(std::move(error)); }

// Taking the exception by value keeps it alive while the link is destroyed. This runs inside the
// link's own callback, so the link has to tolerate being destroyed there. The reset comes first so
// that a send made from the delegate's on_error finds no link and returns.
void client_ipc_t::fail(std::exception_ptr error) {
    link_.reset();
    delegate_->on_error(std::move(error));  // may destroy this codec
}

}  // namespace tn::adaptor::se
