#include "tn/urlcheck/ipc.hpp"

#include "cf/error.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"

namespace tn::urlcheck {

namespace {

using in_t = uc::ServerMessage;

// A parsed answer always has its one tag: the closed enumeration turns any other value into
// a missing required field, so the parse fails first.
void check_has(bool present, const char* field) {
    if (!present) {
        throw cf_exception_t(
            "message uc.ServerMessage tagged CHECK_URL_RESPONSE does not have field " + std::string(field) + " set",
            cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    }
}

}  // namespace

ipc_t::ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : delegate_(delegate), link_(std::make_unique<io::ipc_link_t>(this, std::move(stream))) {}

ipc_t::~ipc_t() = default;

void ipc_t::send_check_url(std::uint32_t serial, const std::string& url, const vl::IPAddressList& addresses) {
    if (!link_) {
        return;
    }
    uc::ClientMessage message;
    message.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    message.set_serial(serial);
    message.set_raw_url(url);
    *message.mutable_addresses() = addresses;
    link_->send(io::serialize_message(message));
}

// Nothing touches the codec after `on_error`: the delegate may have destroyed it.
void ipc_t::on_message(const char* data, int size) {
    try {
        in_t message;
        if (!message.ParseFromArray(data, size)) {
            throw io::protobuf_parse_error_t(in_t::descriptor()->full_name());
        }
        check_has(message.has_serial(), "serial");
        check_has(message.has_url_result(), "url_result");
        delegate_->on_response(message.serial(), message.url_result());
    } catch (const std::exception&) {
        on_error(std::current_exception());
    }
}

void ipc_t::on_error(std::exception_ptr error) {
    link_.reset();
    delegate_->on_link_error(std::move(error));
}

}  // namespace tn::urlcheck
