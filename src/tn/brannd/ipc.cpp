#include "tn/brannd/ipc.hpp"

#include "application.pb.h"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/io/serialize_message.hpp"

#include <stdexcept>

namespace tn::brannd {

namespace {

using in_t = vl::Brannd2TarnDMessage;
using out_t = vl::TarnD2BranndMessage;

void check(bool condition) {
    if (!condition) {
        throw std::runtime_error("invalid message format");
    }
}

// A socket-path answer is valid with an error that has its code, or else with a path.
bool socket_answer_valid(const in_t& message) {
    return message.has_error() ? message.error().has_code() : message.has_socket_path();
}

}  // namespace

ipc_t::ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : delegate_(delegate), link_(std::make_unique<io::ipc_link_t>(this, std::move(stream))) {}

ipc_t::~ipc_t() = default;

void ipc_t::send_get_config_request() { send(out_t::GET_CONFIG_REQUEST); }

void ipc_t::send_my_info_notification(std::uint32_t revision, const vl::TarnDAppInfo& info) {
    out_t message;
    message.set_tag(out_t::MY_INFO_NOTIFICATION);
    message.set_config_revision(revision);
    *message.mutable_info() = info;
    send(message);
}

void ipc_t::send_my_stat_notification(const vl::TarnDAppStat& stat) {
    out_t message;
    message.set_tag(out_t::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = stat;
    send(message);
}

void ipc_t::send_get_ncheck_request() { send(out_t::GET_NCHECK_REQUEST); }

void ipc_t::send_get_se_request() {
    out_t message;
    message.set_tag(out_t::GET_SE_REQUEST);
    message.set_app(vl::APP_SCAN_ENGINE);
    send(message);
}

void ipc_t::send_subscribe_to_appinfo() { send(out_t::SUBSCRIBE_TO_APPINFO); }

void ipc_t::send_get_url_check_request() {
    out_t message;
    message.set_tag(out_t::GET_URL_CHECK_REQUEST);
    message.set_app(vl::APP_URL_CHECK);
    send(message);
}

void ipc_t::send(vl::TarnD2BranndMessage::MessageTag tag) {
    out_t message;
    message.set_tag(tag);
    send(message);
}

// After a failure nothing is sent any more.
void ipc_t::send(const vl::TarnD2BranndMessage& message) {
    if (link_) {
        link_->send(io::serialize_message(message));
    }
}

// A std::exception of parsing or of a delegate operation is a failure of the link; any
// other exception (the bare vl::ErrorCode of a configuration that cannot be applied) passes.
// Nothing touches the codec after `on_error`: the delegate may have destroyed it.
void ipc_t::on_message(const char* data, int size) {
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

void ipc_t::dispatch(const vl::Brannd2TarnDMessage& message) {
    switch (message.tag()) {
    case in_t::GET_CONFIG_RESPONSE:
        check(message.has_config() && message.has_config_revision());
        delegate_->on_config(message.config_revision(), message.config());
        return;
    case in_t::GET_NCHECK_RESPONSE:
        check(socket_answer_valid(message));
        message.has_error() ? delegate_->on_ncheck_error(message.error())
                            : delegate_->on_ncheck_socket(message.socket_path());
        return;
    case in_t::GET_SE_RESPONSE:
        check(socket_answer_valid(message));
        message.has_error() ? delegate_->on_se_error(message.error()) : delegate_->on_se_socket(message.socket_path());
        return;
    case in_t::APPINFO_NOTIFICATION:
        for (const auto& record : message.appinfo()) {
            delegate_->on_appinfo(record);
        }
        return;
    case in_t::GET_URL_CHECK_RESPONSE:
        check(socket_answer_valid(message));
        message.has_error() ? delegate_->on_url_check_error(message.error())
                            : delegate_->on_url_check_socket(message.socket_path());
        return;
    }
}

void ipc_t::on_error(std::exception_ptr error) {
    link_.reset();
    delegate_->on_error(std::move(error));
}

}  // namespace tn::brannd
