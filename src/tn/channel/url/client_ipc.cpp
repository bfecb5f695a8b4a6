#include "tn/channel/url/client_ipc.hpp"

#include "tn/channel/url/codec_support.hpp"
#include "tn/io/serialize_message.hpp"

#include <stdexcept>
#include <utility>

namespace tn::channel::url {

bool client_ipc_t::debug_ipc = false;

client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate),
      link_(std::make_unique<io::ipc_link_t>(this, std::move(stream), io::ipc_link_t::back_pressure_t{name})),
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
    if (!link_) {
        return;
    }
    codec_support::trace(debug_ipc, name_ + ": ", "<-- ", message);
    link_->send(io::serialize_message(message));
}

void client_ipc_t::on_message(const char* data, int size) {
    try {
        ClientMessage message;
        codec_support::parse(data, size, message);
        codec_support::trace(debug_ipc, name_ + ": ", "--> ", message);
        if (!message.has_check_url()) {
            throw std::runtime_error("Unexpected message");
        }
        delegate_->on_check_url_received(message.check_url());
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

void client_ipc_t::on_error(std::exception_ptr error) { fail(std::move(error)); }

void client_ipc_t::fail(std::exception_ptr error) {
    link_.reset();
    delegate_->on_link_error(std::move(error));
}

}  // namespace tn::channel::url
