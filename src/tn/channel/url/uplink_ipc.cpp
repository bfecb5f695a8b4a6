#include "tn/channel/url/uplink_ipc.hpp"

#include "tn/channel/url/codec_support.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::url {

namespace {

const std::string trace_prefix = "URL channel uplink: ";

}  // namespace

bool uplink_ipc_t::debug_ipc = false;

uplink_ipc_t::uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : message_codec_t(std::move(stream)), delegate_(delegate) {}

void uplink_ipc_t::send_check_url(const CheckUrl& check) {
    ClientMessage message;
    *message.mutable_check_url() = check;
    if (send(message)) {
        codec_support::trace(debug_ipc, trace_prefix, "<-- ", message);
    }
}

// Nothing touches the codec after a delegate call that may have destroyed it.
void uplink_ipc_t::dispatch(UplinkMessage& message) {
    codec_support::trace(debug_ipc, trace_prefix, "--> ", message);
    switch (message.kind_case()) {
    case UplinkMessage::kError:
        delegate_->on_error_message(message.error());
        return;
    case UplinkMessage::kUrlResult:
        delegate_->on_url_result(message.url_result());
        return;
    case UplinkMessage::KIND_NOT_SET:
        break;
    }
    throw std::runtime_error("Unexpected message");
}

void uplink_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_link_error(std::move(error)); }

}  // namespace tn::channel::url
