#include "tn/channel/url/client_ipc.hpp"

#include "tn/channel/url/codec_support.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::url {

bool client_ipc_t::debug_ipc = false;

client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : message_codec_t(std::move(stream), io::ipc_link_t::back_pressure_t{name}),
      delegate_(delegate),
      name_(std::move(name)) {}

void client_ipc_t::send_error(const Error& error) {
    UplinkMessage message;
    *message.mutable_error() = error;
    send(message);
}

void client_ipc_t::send_url_result(const UrlResult& result) {
    UplinkMessage message;
    *message.mutable_url_result() = result;
    send(message);
}

void client_ipc_t::send(const UplinkMessage& message) {
    if (message_codec_t::send(message)) {
        codec_support::trace(debug_ipc, name_ + ": ", "<-- ", message);
    }
}

void client_ipc_t::dispatch(ClientMessage& message) {
    codec_support::trace(debug_ipc, name_ + ": ", "--> ", message);
    if (!message.has_check_url()) {
        throw std::runtime_error("Unexpected message");
    }
    delegate_->on_check_url_received(message.check_url());
}

void client_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_link_error(std::move(error)); }

}  // namespace tn::channel::url
