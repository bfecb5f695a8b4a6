/*
 * Implements both ends of a one-round exchange of node ids inside SSH user authentication. The
 * client's request is a serialized message with its id; the server's reply is a message number
 * byte followed by a serialized message with its own id. Each end stores the other's id through a
 * pointer given by its creator, which must therefore outlive the method object. Malformed or
 * unexpected packets are thrown as SSH errors, while a refused request is an ordinary
 * authentication failure.
 */
#include "tn/link/id_exchange.hpp"

#include "tn/link/id_exchange.pb.h"
#include "tn/link/node_auth_names.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/post.hpp>

namespace tn::link {

namespace {

const std::string& method_context() {
    static const std::string context = std::string(id_exchange_method) + " auth";
    return context;
}

}  // namespace

void server_id_exchange_t::handle_request(delegate_t& delegate, boost::asio::const_buffer data) {
    delegate_ = &delegate;
    ClientAuthMessage request;
    if (!request.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        throw vl::ssh::invalid_message_format_error(method_context());
    }
    // Refusal leaves *peer_id_ untouched, so the creator does not see an id that was not accepted.
    if (delegate.user() != node_user || request.node_id() == 0) {
        boost::asio::post(io_, wrap([this] { delegate_->auth_method_done(false); }));
        return;
    }
    *peer_id_ = node_id_t(request.node_id());
    ServerAuthMessage answer;
    answer.set_node_id(own_id_.value());
    std::string reply;
    vl::ssh::util::write_byte(reply, id_exchange_reply);
    reply += answer.SerializeAsString();
    // Reply and success share one posted call, so nothing else from the event loop comes between
    // them and the client has the id before it learns of the success.
    boost::asio::post(io_, wrap([this, reply = std::move(reply)]() mutable {
                          delegate_->send(std::move(reply));
                          delegate_->auth_method_done(true);
                      }));
}

// The exchange consists of a single request, so a further packet for this method is a protocol
// error.
void server_id_exchange_t::packet_received(boost::asio::const_buffer) {
    throw vl::ssh::unexpected_message_error(method_context());
}

const std::string& client_id_exchange_t::name() const {
    static const std::string name = id_exchange_method;
    return name;
}

void client_id_exchange_t::write_request(delegate_t& delegate, std::string& payload) {
    delegate_ = &delegate;
    ClientAuthMessage request;
    request.set_node_id(own_id_.value());
    // Appends, so whatever the caller has already put into the payload stays in front.
    payload += request.SerializeAsString();
}

void client_id_exchange_t::packet_received(boost::asio::const_buffer payload) {
    vl::ssh::util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != id_exchange_reply) {
        throw vl::ssh::unexpected_message_type_error(number, method_context());
    }
    const boost::asio::const_buffer rest = in.remaining();
    ServerAuthMessage answer;
    if (!answer.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
        throw vl::ssh::invalid_message_format_error(method_context());
    }
    // Mirrors the server's rule that 0 is no id. The attempt fails through the delegate, and
    // *peer_id_ keeps its earlier value.
    if (answer.node_id() == 0) {
        delegate_->fail(vl::ssh::protocol_error("Bad node ID", id_exchange_method));
        return;
    }
    *peer_id_ = node_id_t(answer.node_id());
}

}  // namespace tn::link
