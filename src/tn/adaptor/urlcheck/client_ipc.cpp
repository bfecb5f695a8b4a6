#include "tn/adaptor/urlcheck/client_ipc.hpp"

#include "cf/error.hpp"
#include "tn/channel/url/codec_support.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/util/exception.hpp"

#include <utility>

namespace tn::adaptor::urlcheck {

namespace codec_support = channel::url::codec_support;

bool client_ipc_t::debug_ipc = false;

client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : delegate_(delegate),
      link_(std::make_unique<io::ipc_link_t>(this, std::move(stream), io::ipc_link_t::back_pressure_t{name})),
      name_(std::move(name)) {}

void client_ipc_t::send_check_url_response(std::uint32_t serial, const uc::UrlResult& result) {
    if (!link_) {
        return;
    }
    uc::ServerMessage message;
    message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
    message.set_serial(serial);
    *message.mutable_url_result() = result;
    codec_support::trace(debug_ipc, name_ + ": ", "<-- ", message);
    link_->send(io::serialize_message(message));
}

// A parsed request always has its one tag: the closed enumeration turns any other value into a
// missing required field, so the parse fails first.
void client_ipc_t::on_message(const char* data, int size) {
    try {
        uc::ClientMessage message;
        codec_support::parse(data, size, message);
        codec_support::trace(debug_ipc, name_ + ": ", "--> ", message);
        if (!message.has_serial() || (!message.has_raw_url() && !message.has_decoded_url())) {
            throw util::exception_t(cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
        }
        if (message.has_raw_url()) {
            delegate_->on_check_url_request(message.serial(), message.raw_url(), message.addresses(),
                                            message.categories());
        } else {
            delegate_->on_check_decoded_url_request(message.serial(), message.decoded_url(), message.addresses(),
                                                    message.categories());
        }
    } catch (const std::exception&) {
        fail(std::current_exception());
    }
}

void client_ipc_t::on_error(std::exception_ptr error) { fail(std::move(error)); }

void client_ipc_t::fail(std::exception_ptr error) {
    link_.reset();
    delegate_->on_link_error(std::move(error));
}

}  // namespace tn::adaptor::urlcheck
