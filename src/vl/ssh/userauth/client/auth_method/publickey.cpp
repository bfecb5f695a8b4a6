/*
 * Authenticates with a key in two steps, so that nothing is signed until the server has agreed to
 * the key. write_request sends the key as a query, packet_received checks the server's answer and
 * starts the signer, and signed_request sends the full request or reports the signer's error. All
 * three share delegate_, which write_request sets, so it has to run first.
 */
#include "vl/ssh/userauth/client/auth_method/publickey.hpp"

#include "vl/ssh/userauth/messages.hpp"
#include "vl/ssh/userauth/publickey_signed_data.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

namespace vl::ssh::userauth::client::auth_method {

namespace {

constexpr const char* context = "publickey auth";

}  // namespace

const std::string& publickey_t::name() const {
    static const std::string name = "publickey";
    return name;
}

void publickey_t::write_request(delegate_t& delegate, std::string& payload) {
    delegate_ = &delegate;
    // False marks a query: the algorithm and key follow, but no signature.
    util::write_boolean(payload, false);
    util::write_string(payload, signer_->name());
    util::write_string(payload, signer_->public_key_blob());
}

void publickey_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::pk_ok) {
        throw unexpected_message_type_error(number, context);
    }
    const std::string algorithm = in.read_string_copy();
    const std::string blob = in.read_string_copy();
    // The answer must echo the offered algorithm and key with nothing after them. Past this check
    // the received copies equal the signer's own values, so they can go into the signed data.
    if (algorithm != signer_->name() || blob != signer_->public_key_blob() || !in.empty()) {
        throw invalid_message_format_error(context);
    }
    const std::string data = publickey_signed_data(delegate_->session_id(), delegate_->user(), delegate_->service(),
                                                   boost::asio::buffer(algorithm), boost::asio::buffer(blob));
    // The signer, which this method owns, drops its completion when destroyed first.
    signer_->sign(
        data, [this](const exception_t* error, std::string signature) { signed_request(error, std::move(signature)); });
}

void publickey_t::signed_request(const exception_t* error, std::string signature) {
    if (error != nullptr) {
        delegate_t* delegate = delegate_;
        delegate_ = nullptr;
        delegate->fail(*error);
        return;
    }
    std::string payload;
    // From here to the key blob the fields and their order must match publickey_signed_data after
    // its session id, or the signature will not cover what is sent.
    util::write_byte(payload, messages::request);
    util::write_string(payload, delegate_->user());
    util::write_string(payload, delegate_->service());
    util::write_string(payload, name());
    util::write_boolean(payload, true);
    util::write_string(payload, signer_->name());
    util::write_string(payload, signer_->public_key_blob());
    util::write_string(payload, signature);
    delegate_->send(std::move(payload));
}

}  // namespace vl::ssh::userauth::client::auth_method
