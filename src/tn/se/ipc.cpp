#include "tn/se/ipc.hpp"

#include "se_client_ipc.pb.h"
#include "tn/io/message_printer.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/remote_engine/trace_fields.hpp"
#include "tn/util/log.hpp"

#include <stdexcept>
#include <string>

namespace tn::se {

namespace {

bool trace = false;

const io::message_printer_t& printer() {
    static const io::message_printer_t filter = remote_engine::make_engine_link_printer();
    return filter;
}

bool tracing() { return trace && util::log_enabled(util::log_level_t::debug); }

}  // namespace

void set_trace(bool on) { trace = on; }

ipc_t::ipc_t(remote_engine::ipc_t::delegate_t* engine, delegate_t* delegate,
             std::unique_ptr<io::message_stream_t> stream)
    : remote_engine::ipc_t(engine),
      delegate_(delegate),
      link_(std::make_unique<io::ipc_link_t>(static_cast<io::ipc_link_t::delegate_t*>(this), std::move(stream))) {}

void ipc_t::send(vl::ShellToEngine message) {
    if (!link_) {
        return;
    }
    ::se::ClientMessage frame;
    frame.set_tag(::se::ClientMessage::REMOTE_SHELL_MESSAGE);
    *frame.mutable_shell_message() = std::move(message);
    if (tracing()) {
        util::log_debug("ScanEngine: <-- ", io::print_message(printer(), frame));
    }
    link_->send(io::serialize_message(frame));
}

void ipc_t::on_message(const char* data, int size) {
    try {
        handle(data, size);
    } catch (...) {
        fail(std::current_exception());
    }
}

void ipc_t::handle(const char* data, int size) {
    ::se::ServerMessage frame;
    if (!frame.ParseFromArray(data, size)) {
        throw io::protobuf_parse_error_t(frame.GetTypeName());
    }
    if (frame.tag() != ::se::ServerMessage::REMOTE_ENGINE_MESSAGE) {
        throw std::runtime_error("Unexpected message tag: " + std::to_string(frame.tag()));
    }
    if (tracing()) {
        util::log_debug("ScanEngine: --> REMOTE_ENGINE_MESSAGE ", io::print_message(printer(), frame.engine_message()));
    }
    remote_engine::ipc_t::on_message(std::move(*frame.mutable_engine_message()));
}

void ipc_t::on_error(std::exception_ptr error) { fail(std::move(error)); }

void ipc_t::fail(std::exception_ptr error) {
    link_.reset();
    delegate_->on_error(std::move(error));  // may destroy this transport
}

}  // namespace tn::se
