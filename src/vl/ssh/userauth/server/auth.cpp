/*
 * Drives a server authentication attempt from the transport's arrival to a verdict. start takes
 * the transport and asks for a packet; a request creates a method or feeds the running one, and
 * the method answers through send, request_packet, auth_method_done or fail. A verdict moves
 * transport_ on to the delegate, while an error releases it and reports only a code. A null
 * method_ means that no request is being worked on, and a null delegate_ that no attempt is open.
 */
#include "vl/ssh/userauth/server/auth.hpp"

#include "vl/ssh/log.hpp"
#include "vl/ssh/userauth/messages.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/post_destruction.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/algorithm/string/join.hpp>

namespace vl::ssh::userauth::server {

namespace {

constexpr const char* context_name = "ssh-userauth";

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::auth, level, "Auth (server): ", parts...);
}

using treatment_t = transport::transport_layer_t::message_treatment_t;

}  // namespace

void auth_t::start(std::unique_ptr<transport::transport_layer_t> transport, delegate_t* delegate) {
    delegate_ = delegate;
    log(log_level_t::errors, "waiting for SSH_MSG_USERAUTH_REQUEST from client");
    transport_ = std::move(transport);
    // Set before the packet is requested, so that the packet finds this object as its receiver.
    transport_->set_delegate(this);
    transport_->request_packet();
}

void auth_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::request) {
        // Other numbers make sense only while a method runs: a 60 as the first message throws, but
        // after a request has created a method it goes to that method.
        if (!method_) {
            log(log_level_t::errors, "error: expected SSH_MSG_USERAUTH_REQUEST (",
                static_cast<unsigned>(messages::request), ") but got (", static_cast<unsigned>(number), ")");
            throw unexpected_message_type_error(number, context_name);
        }
        log(log_level_t::information, "received message ", static_cast<unsigned>(number),
            "; delivering to the auth method");
        method_->packet_received(in.remaining());
        return;
    }
    auth_context_t context;
    context.user = in.read_string_copy();
    context.service = in.read_string_copy();
    context.method = in.read_string_copy();
    const boost::asio::const_buffer data = in.remaining();
    log(log_level_t::information, "received SSH_MSG_USERAUTH_REQUEST (user=", util::printable(context.user),
        ", service=", util::printable(context.service), ", auth_method=", util::printable(context.method), ", +",
        data.size(), " method-specific bytes)");
    handle_request(context, data);
}

void auth_t::handle_request(const auth_context_t& context, boost::asio::const_buffer data) {
    if (method_) {
        // The same user, service and method again is the next step of the running method, not a
        // new attempt. A "publickey" query and the signed request after it share all three, so the
        // second reaches the object that answered the first.
        if (context == context_) {
            method_->packet_received(data);
            return;
        }
        log(log_level_t::information, "new auth context; flush authentication state");
        drop_method();
        // context_ still holds the old triple here, so a rejected change is reported as a failure
        // of the old context, not of the new one.
        if (delegate_->reject_new_context(context_, context)) {
            send_failure(false);
            hand_over()->auth_failed(context_, false, std::move(transport_));
            return;
        }
    }
    // Stored before the method starts, because the method reads user() and service() from it.
    context_ = context;
    method_ = delegate_->auth_method_factory().create(context.method, context.service);
    if (!method_) {
        log(log_level_t::errors, "method '", util::printable(context.method), "' is not allowed");
        send_failure(false);
        hand_over()->auth_failed(context_, false, std::move(transport_));
        return;
    }
    method_->handle_request(*this, data);
}

void auth_t::request_packet() {
    log(log_level_t::information, "auth method requested a packet");
    // A method can outlive its attempt for a while, and its late calls then find no transport and
    // do nothing.
    if (transport_) {
        transport_->request_packet();
    }
}

void auth_t::send(std::string payload) {
    log(log_level_t::information, "sending auth method packet (", payload.size(), " bytes)");
    if (transport_) {
        transport_->send(std::move(payload));
    }
}

void auth_t::auth_method_done(bool accepted) {
    // A verdict that was on its way when the attempt ended has nobody to go to.
    if (!transport_ || delegate_ == nullptr) {
        return;
    }
    drop_method();
    // The delegate is asked for more only after an acceptance. Accepted with more needed sends
    // FAILURE with partial_success true; a rejection sends it with false.
    if (accepted && !delegate_->needs_more(context_)) {
        log(log_level_t::information, "sending SSH_MSG_USERAUTH_SUCCESS");
        std::string payload;
        util::write_byte(payload, messages::success);
        transport_->send(std::move(payload));
        // A client may still send requests it had queued; they are dropped until the
        // connection protocol begins.
        transport::transport_layer_t* transport = transport_.get();
        // The filter holds a raw pointer because transport_ is moved to the delegate below, which
        // leaves the object at the same address. The first message that is not a request swaps in
        // a filter that passes everything, so from then on a request is no longer dropped here.
        transport_->set_message_filter([transport](boost::asio::const_buffer message) {
            util::in_payload_t in(message.data(), message.size());
            if (in.peek_byte() == messages::request) {
                log(log_level_t::information, "ignoring SSH_MSG_USERAUTH_REQUEST as authentication has succeeded");
                return treatment_t::drop;
            }
            transport->set_message_filter([](boost::asio::const_buffer) { return treatment_t::process; });
            return treatment_t::process;
        });
        hand_over()->auth_succeeded(context_, std::move(transport_));
        return;
    }
    send_failure(accepted);
    hand_over()->auth_failed(context_, accepted, std::move(transport_));
}

// Uses both delegate_ and transport_, so it has to run before hand_over and the move of the
// transport. The list is read from the factory for each failure and joined with commas, as in
// "password,publickey".
void auth_t::send_failure(bool partial_success) {
    const std::string list = boost::algorithm::join(delegate_->auth_method_factory().method_names(), ",");
    log(log_level_t::information, "sending SSH_MSG_USERAUTH_FAILURE (can_continue=", list,
        ", partial_success=", partial_success ? 1 : 0, ")");
    std::string payload;
    util::write_byte(payload, messages::failure);
    util::write_string(payload, list);
    util::write_boolean(payload, partial_success);
    transport_->send(std::move(payload));
}

// For errors raised on this side: the peer is told the reason through disconnect before the
// transport is released. failed, which the transport calls, sends nothing.
void auth_t::fail(const exception_t& error) {
    if (transport_) {
        transport_->disconnect(error.disconnect_reason(), error.context());
    }
    release_transport();
    drop_method();
    // Null once the outcome has been handed over, so a later error does not produce a second
    // report.
    if (delegate_ != nullptr) {
        hand_over()->auth_error(error.code());
    }
}

void auth_t::failed(const exception_t& error) {
    drop_method();
    release_transport();
    if (delegate_ != nullptr) {
        hand_over()->auth_error(error.code());
    }
}

auth_t::delegate_t* auth_t::hand_over() { return std::exchange(delegate_, nullptr); }

// A method is often dropped from inside its own call, for example when it reports a verdict, so it
// is passed to post_destruction instead of being destroyed on the spot.
void auth_t::drop_method() { util::post_destruction(io_, std::move(method_)); }

void auth_t::release_transport() { util::post_destruction(io_, std::move(transport_)); }

}  // namespace vl::ssh::userauth::server
