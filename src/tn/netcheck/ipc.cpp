/*
 * Translates between method calls and the protobuf messages of the link to the network-check
 * daemon. The senders fill a ClientMessage and pass it to send, which serializes it onto link_; in
 * the other direction link_ calls on_message, which parses the bytes and lets dispatch check the
 * fields and call the delegate. Failures meet in on_error, which resets link_ before it tells the
 * delegate. An empty link_ is therefore the mark of a dead codec, and send tests for it.
 */
#include "tn/netcheck/ipc.hpp"

#include "cf/error.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"

#include <utility>

namespace tn::netcheck {

namespace {

using in_t = nc::ServerMessage;
using out_t = nc::ClientMessage;

// The caller passes the has_ result, and field serves only the error text. A SCAN_RESPONSE without
// a job id gives "message nc.ServerMessage tagged", the tag's text, then "does not have field
// job_id set". The exception ends up in on_message, which fails the link.
void check_has(const in_t& message, bool present, const char* field) {
    if (!present) {
        throw cf_exception_t("message nc.ServerMessage tagged " + message_tag_text(message.tag()) +
                                 " does not have field " + field + " set",
                             cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    }
}

}  // namespace

std::string message_tag_text(nc::ServerMessage::ServerMessageTag tag) {
    // The lookup yields null for a number the enum does not declare. check_has gets here only with
    // tags that dispatch has already matched.
    return cf_enum_value_text(nc::ServerMessage::ServerMessageTag_descriptor()->FindValueByNumber(tag));
}

// delegate_ has to be set before the link is made, because receiving starts at once and leads to
// delegate calls.
ipc_t::ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : delegate_(delegate), link_(std::make_unique<io::ipc_link_t>(this, std::move(stream))) {}

ipc_t::~ipc_t() = default;

void ipc_t::send_hello(std::int32_t origin, std::uint32_t origin_pid, bool flow_control) {
    out_t message;
    message.set_tag(out_t::HELLO);
    message.set_origin(origin);
    message.set_origin_pid(origin_pid);
    message.set_flow_control(flow_control);
    send(message);
}

void ipc_t::send_init(std::uint32_t job_id) { send_job_message(out_t::INIT, job_id); }

void ipc_t::send_data_chunk(std::uint32_t job_id, std::string data, io::ipc_link_t::completion_t written) {
    out_t message;
    message.set_tag(out_t::DATA_CHUNK);
    message.set_job_id(job_id);
    message.set_data(std::move(data));
    send(message, std::move(written));
}

void ipc_t::send_scan_request(std::uint32_t job_id, const nc::ScanOptions& options) {
    out_t message;
    message.set_tag(out_t::SCAN_REQUEST);
    message.set_job_id(job_id);
    *message.mutable_scan_options() = options;
    send(message);
}

void ipc_t::send_get_data_request(std::uint32_t job_id) { send_job_message(out_t::GET_DATA_REQUEST, job_id); }

void ipc_t::send_reset(std::uint32_t job_id) { send_job_message(out_t::RESET, job_id); }

// Serves the messages that carry nothing but a job id: INIT, GET_DATA_REQUEST and RESET.
void ipc_t::send_job_message(nc::ClientMessage::ClientMessageTag tag, std::uint32_t job_id) {
    out_t message;
    message.set_tag(tag);
    message.set_job_id(job_id);
    send(message);
}

void ipc_t::send(const nc::ClientMessage& message, io::ipc_link_t::completion_t written) {
    // On a dead codec the message is dropped and written is not called, so a caller that waits for
    // it must also handle on_link_error.
    if (link_) {
        link_->send(io::serialize_message(message), std::move(written));
    }
}

// Nothing touches the codec after `on_error`: the delegate may have destroyed it.
void ipc_t::on_message(const char* data, int size) {
    // The try block spans the delegate call too, so a delegate can fail the link by throwing, as
    // netcheck_t does for unexpected answers.
    try {
        in_t message;
        if (!message.ParseFromArray(data, size)) {
            throw io::protobuf_parse_error_t(in_t::descriptor()->full_name());
        }
        dispatch(message);
    } catch (const std::exception&) {
        on_error(std::current_exception());
    }
}

// The fields are checked before they are read because protobuf returns a default for an unset
// field, and a missing job id would pass for a real one. A tag without a case here is ignored and
// leaves the link up.
void ipc_t::dispatch(const nc::ServerMessage& message) {
    switch (message.tag()) {
    case in_t::SCAN_RESPONSE:
        check_has(message, message.has_job_id(), "job_id");
        check_has(message, message.has_scan_report(), "scan_report");
        return delegate_->on_scan_response(message.job_id(), message.scan_report());
    case in_t::GET_DATA_RESPONSE:
        check_has(message, message.has_job_id(), "job_id");
        check_has(message, message.has_data_size(), "data_size");
        return delegate_->on_get_data_response(message.job_id(), message.data_size());
    case in_t::DATA_CHUNK:
        check_has(message, message.has_job_id(), "job_id");
        check_has(message, message.has_data(), "data");
        return delegate_->on_data_chunk(message.job_id(), message.data());
    case in_t::ALARM:
        check_has(message, message.has_job_id(), "job_id");
        check_has(message, message.has_error(), "error");
        return delegate_->on_alarm(message.job_id(), message.error());
    case in_t::ADJUST_WINDOW:
        check_has(message, message.has_window_change(), "window_change");
        return delegate_->on_adjust_window(message.window_change());
    }
}

void ipc_t::on_error(std::exception_ptr error) {
    // With the link gone first, anything the delegate sends from inside on_link_error is dropped.
    // The delegate call must stay last, as this object may not survive it.
    link_.reset();
    delegate_->on_link_error(std::move(error));
}

}  // namespace tn::netcheck
