/*
 * Converts between the Post envelope and the delegate's typed calls for one client. Outgoing
 * messages are traced, copied into a Post and sent by the base codec; a received Post is traced
 * and routed by its kind to one delegate operation.
 */
#include "tn/channel/file/client_ipc.hpp"

#include "tn/channel/file/codec_support.hpp"

namespace tn::channel::file {

bool client_ipc_t::debug_ipc = false;
io::message_printer_t client_ipc_t::printer = codec_support::make_printer();

// The base is initialised first and reads `name` while it is whole; `trace_prefix_`, the last
// member, moves it out.
client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : message_codec_t(std::move(stream), io::ipc_link_t::back_pressure_t{name}),
      delegate_(delegate),
      trace_prefix_(std::move(name) + ": ") {}

client_ipc_t::~client_ipc_t() = default;

void client_ipc_t::send_answer(const Answer& answer) {
    codec_support::trace(debug_ipc, printer, trace_prefix_, "<-- ANSWER ", answer);
    Post post;
    *post.mutable_answer() = answer;
    send(post);
}

void client_ipc_t::send_get_file(const GetFile& get_file) {
    codec_support::trace(debug_ipc, printer, trace_prefix_, "<-- GET_FILE ", get_file);
    Post post;
    *post.mutable_get_file() = get_file;
    send(post);
}

void client_ipc_t::dispatch(Post& post) {
    switch (post.kind_case()) {
    case Post::kAssist:
        codec_support::trace(debug_ipc, printer, trace_prefix_, "--> ASSIST ", post.assist());
        return delegate_->on_assist_received(post.assist());
    case Post::kFile:
        // Traced before the call, since the delegate may move the bytes out of the message.
        codec_support::trace(debug_ipc, printer, trace_prefix_, "--> FILE ", post.file());
        return delegate_->on_file_received(*post.mutable_file());
    case Post::kCancel:
        codec_support::trace(debug_ipc, printer, trace_prefix_, "--> CANCEL ", post.cancel());
        return delegate_->on_cancel_received(post.cancel());
    default:
        // A Post with no kind, or with one that this side sends, ends here.
        codec_support::unexpected_message();
    }
}

void client_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_link_error(std::move(error)); }

}  // namespace tn::channel::file
