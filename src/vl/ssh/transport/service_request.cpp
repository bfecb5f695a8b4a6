#include "vl/ssh/transport/service_request.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/printable.hpp"

namespace vl::ssh::transport {

namespace {

constexpr const char* context = "Service request";

std::string service_message(std::uint8_t number, const std::string& name) {
    std::string payload;
    util::write_byte(payload, number);
    util::write_string(payload, name);
    return payload;
}

}  // namespace

void service_acceptor_t::start(std::unique_ptr<transport_layer_t> transport, std::set<std::string> services,
                               handler_t handler) {
    transport_ = std::move(transport);
    services_ = std::move(services);
    handler_ = std::move(handler);
    transport_->set_delegate(this);
    transport_->request_packet();
}

void service_acceptor_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::service_request) {
        throw unexpected_message_type_error(number, context);
    }
    std::string name = in.read_string_copy();
    if (services_.count(name) == 0) {
        throw exception_t(make_error_code(error_t::service_not_available),
                          reason_code(disconnect_reason_t::service_not_available), {});
    }
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    transport_->send(service_message(messages::service_accept, name));
    auto handler = std::move(handler_);
    handler(nullptr, std::move(name), std::move(transport_));
}

void service_acceptor_t::failed(const exception_t& error) {
    auto handler = std::move(handler_);
    handler(&error, {}, std::move(transport_));
}

void service_requestor_t::start(std::unique_ptr<transport_layer_t> transport, std::string service, handler_t handler) {
    transport_ = std::move(transport);
    service_ = std::move(service);
    handler_ = std::move(handler);
    transport_->set_delegate(this);
    transport_->send(service_message(messages::service_request, service_));
    transport_->request_packet();
}

void service_requestor_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::service_accept) {
        throw unexpected_message_type_error(number, context);
    }
    const std::string name = in.read_string_copy();
    if (name != service_) {
        throw protocol_error("Invalid service: " + util::printable(name), context);
    }
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    auto handler = std::move(handler_);
    handler(nullptr, std::move(transport_));
}

void service_requestor_t::failed(const exception_t& error) {
    auto handler = std::move(handler_);
    handler(&error, nullptr);
}

}  // namespace vl::ssh::transport
