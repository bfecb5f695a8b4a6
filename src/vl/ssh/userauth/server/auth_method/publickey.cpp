/*
 * Handles both forms of a "publickey" request, the query and the signed one, through
 * packet_received. It creates a verifier for the named algorithm, then answers a query and waits
 * for the next message, or starts verification of a signature. verified passes that result to the
 * delegate, while an algorithm without a verifier is rejected directly.
 */
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"

#include "vl/ssh/userauth/messages.hpp"
#include "vl/ssh/userauth/publickey_signed_data.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/post.hpp>

namespace vl::ssh::userauth::server::auth_method {

namespace {

constexpr const char* context = "publickey auth";

}  // namespace

std::unique_ptr<hostkey_signature_verifier_t> publickey::algo_factory_impl_t::create(const std::string& algorithm,
                                                                                     const std::string& user,
                                                                                     const std::string& service) {
    const auto found = creators_.find(algorithm);
    return found == creators_.end() ? nullptr : found->second(user, service);
}

void publickey_t::handle_request(delegate_t& delegate, boost::asio::const_buffer data) {
    delegate_ = &delegate;
    packet_received(data);
}

void publickey_t::packet_received(boost::asio::const_buffer data) {
    util::in_payload_t in(data.data(), data.size());
    const bool has_signature = in.read_boolean();
    const boost::asio::const_buffer algorithm = in.read_string();
    const boost::asio::const_buffer key_blob = in.read_string();
    verifier_ = algorithms_->create(util::to_string(algorithm), delegate_->user(), delegate_->service());
    std::string signature;
    if (has_signature) {
        signature = in.read_string_copy();
    }
    // Tested before the verifier, so a malformed request is an error even when its algorithm is
    // unknown. A query with a signature appended also ends here.
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    if (!verifier_) {
        // Posted, so that the verdict, which makes the delegate drop this method, does not arrive
        // while packet_received is still running.
        boost::asio::post(io_, token_.wrap([this] { delegate_->auth_method_done(false); }));
        return;
    }
    if (!has_signature) {
        std::string payload;
        util::write_byte(payload, messages::pk_ok);
        util::write_string(payload, algorithm);
        util::write_string(payload, key_blob);
        delegate_->send(std::move(payload));
        // A query brings no verdict: the method stays in place and its next message comes back to
        // packet_received.
        delegate_->request_packet();
        return;
    }
    // Built from the server's own session id and the request's user and service, so a signature
    // made for another session or user does not match.
    const std::string signed_data =
        publickey_signed_data(delegate_->session_id(), delegate_->user(), delegate_->service(), algorithm, key_blob);
    verifier_->verify(util::to_string(key_blob), signed_data, signature,
                      [this](const exception_t* error, bool valid) { verified(error, valid); });
}

void publickey_t::verified(const exception_t* error, bool valid) {
    // Cleared first, since either call below makes the delegate drop this method.
    delegate_t* delegate = std::exchange(delegate_, nullptr);
    if (error != nullptr) {
        delegate->fail(*error);
        return;
    }
    delegate->auth_method_done(valid);
}

void add_publickey(auth_method_factory_impl_t& factory, boost::asio::io_context& io,
                   std::unique_ptr<publickey::algo_factory_t> algorithms, const std::string& service) {
    // The creator is stored in a std::function, which must be copyable, so the unique pointer
    // becomes a shared one. Each method also holds a share.
    std::shared_ptr<publickey::algo_factory_t> shared = std::move(algorithms);
    factory.add_method("publickey", service, [&io, shared] { return std::make_unique<publickey_t>(io, shared); });
}

}  // namespace vl::ssh::userauth::server::auth_method
