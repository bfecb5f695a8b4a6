/*
 * Wraps each outgoing assist, file or cancel in a Post and hands incoming answers and piece
 * requests to the delegate. Both directions are traced before the message is sent or delivered.
 * Codec errors go to the delegate as link errors.
 */
#include "tn/channel/file/uplink_ipc.hpp"

#include "tn/channel/file/client_ipc.hpp"
#include "tn/channel/file/codec_support.hpp"

#include <utility>

namespace tn::channel::file {

namespace {

const std::string trace_prefix = "FILE channel uplink: ";

void trace(const char* arrow, const google::protobuf::Message& message) {
    codec_support::trace(client_ipc_t::debug_ipc, client_ipc_t::printer, trace_prefix, arrow, message);
}

}  // namespace

uplink_ipc_t::uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : message_codec_t(std::move(stream)), delegate_(delegate) {}

uplink_ipc_t::~uplink_ipc_t() = default;

void uplink_ipc_t::send_assist(const Assist& assist) {
    trace("<-- ASSIST ", assist);
    Post post;
    *post.mutable_assist() = assist;
    send(post);
}

void uplink_ipc_t::send_file(File file) {
    trace("<-- FILE ", file);
    Post post;
    *post.mutable_file() = std::move(file);
    send(post);
}

void uplink_ipc_t::send_cancel(const Cancel& cancel) {
    trace("<-- CANCEL ", cancel);
    Post post;
    *post.mutable_cancel() = cancel;
    send(post);
}

// The delegate may destroy this codec during its call, so nothing here may touch the object
// afterwards. The default case also catches the kinds this side sends itself, and a Post with no
// kind set.
void uplink_ipc_t::dispatch(Post& post) {
    switch (post.kind_case()) {
    case Post::kAnswer:
        trace("--> ANSWER ", post.answer());
        return delegate_->on_answer_received(post.answer());
    case Post::kGetFile:
        trace("--> GET_FILE ", post.get_file());
        return delegate_->on_get_file_received(post.get_file());
    default:
        codec_support::unexpected_message();
    }
}

void uplink_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_link_error(std::move(error)); }

}  // namespace tn::channel::file
