/*
 * Runs the fixed-group Diffie-Hellman exchange with SHA-1 for both roles. The shared start()
 * prepares the group and this side's key pair, then begin() lets the client send e or the server
 * wait for it. packet_received() checks the peer's value, derives K and H, and passes H to the
 * verifier or the host key. Their callback ends the exchange through the delegate, which is given
 * up at that point so that one outcome is reported.
 */
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

namespace vl::ssh::transport::kex_algo {

namespace {

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::kex, level, "Kex: ", parts...);
}

constexpr const char* context = "dh-groupX-sha1";

// Any value other than group1 gets the group14 name.
const char* group_name(dh_groupx_sha1_t::group_t group) {
    return group == dh_groupx_sha1_t::group_t::group1 ? "diffie-hellman-group1-sha1" : "diffie-hellman-group14-sha1";
}

}  // namespace

// The order matters: own_public_ = g ^ x mod p needs the three numbers before it, and begin() may
// send own_public_ at once. The delegate is stored first because begin() already uses it.
void dh_groupx_sha1_t::start(delegate_t* delegate) {
    delegate_ = delegate;
    // The primes of RFC 2409 section 6.2 and RFC 3526 section 3; exponents of 128 and 256
    // bits, top bit and bottom bit set.
    const bool group1 = group_ == group_t::group1;
    if ((group1 ? BN_get_rfc2409_prime_1024(p_.get()) : BN_get_rfc3526_prime_2048(p_.get())) == nullptr) {
        throw openssl_error(group1 ? "BN_get_rfc2409_prime_1024" : "BN_get_rfc3526_prime_2048");
    }
    // Both groups use the generator 2.
    g_.set_word(2);
    x_.rand(group1 ? 128 : 256, 0, -1);
    util::mod_exp(own_public_, g_, x_, p_);
    begin();
}

// Plain SHA-1, giving 20 bytes. The caller also derives the session keys with it and repeats it
// when a key needs more.
std::string dh_groupx_sha1_t::hash(const std::string& data) const {
    return util::digest_t(util::digest_type_t::sha1).digest(data);
}

// Must run before shared_secret(). The values 0, 1 and p - 1 would confine K to 0, 1 or p - 1
// whatever the exponent. With p = 23, upper is 22, so 2 to 21 pass and 1 and 22 throw.
void dh_groupx_sha1_t::check_peer_value(const util::scoped_bignum_t& value) const {
    util::scoped_bignum_t upper(p_.get());
    if (BN_sub_word(upper.get(), 1) != 1) {
        throw openssl_error("BN_sub_word");
    }
    if (BN_cmp(value.get(), BN_value_one()) <= 0 || BN_cmp(value.get(), upper.get()) >= 0) {
        throw protocol_error("Invalid Diffie-Hellman public value", context);
    }
}

util::scoped_bignum_t dh_groupx_sha1_t::shared_secret(const util::scoped_bignum_t& peer) const {
    util::scoped_bignum_t k;
    util::mod_exp(k, peer, x_, p_);
    return k;
}

// The order of the updates is fixed by the protocol, and both sides must feed equal data or the
// signature won't match. e is the client's value and f the server's, so the client passes
// own_public_ as e and the server passes it as f. Needs delegate_, so it must run before
// take_delegate().
std::string dh_groupx_sha1_t::exchange_hash(const std::string& host_key_blob, const BIGNUM* e, const BIGNUM* f,
                                            const BIGNUM* k) const {
    util::digest_t digest(util::digest_type_t::sha1);
    digest.update_string(delegate_->client_version());
    digest.update_string(delegate_->server_version());
    digest.update_string(delegate_->client_kexinit());
    digest.update_string(delegate_->server_kexinit());
    digest.update_string(host_key_blob);
    digest.update_mpint(e);
    digest.update_mpint(f);
    digest.update_mpint(k);
    return digest.final();
}

// Clears delegate_ while returning it, so a later callback finds null and reports nothing more.
kex_algo_t::delegate_t* dh_groupx_sha1_t::take_delegate() { return std::exchange(delegate_, nullptr); }

namespace client {

void dh_groupx_sha1_t::begin() {
    std::string payload;
    util::write_byte(payload, messages::kexdh_init);
    util::write_mpint(payload, own_public_.get());
    log(log_level_t::information, "sending SSH_MSG_KEXDH_INIT");
    delegate_->send(std::move(payload));
    delegate_->request_packet();
}

// Reads the host key blob, f and the signature in wire order and refuses trailing bytes. Malformed
// input throws, while the result of the signature check arrives through on_verified().
void dh_groupx_sha1_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::kexdh_reply) {
        throw unexpected_message_type_error(number, context);
    }
    const std::string host_key_blob = in.read_string_copy();
    const util::scoped_bignum_t f = in.read_positive_mpint();
    const std::string signature = in.read_string_copy();
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    log(log_level_t::information, "received SSH_MSG_KEXDH_REPLY");
    check_peer_value(f);
    // K and H are kept as members because on_verified() needs them and may run after this function
    // has returned.
    k_ = shared_secret(f);
    h_ = exchange_hash(host_key_blob, own_public_.get(), f.get(), k_.get());
    verifier_->verify(host_key_blob, h_, signature,
                      [this](const exception_t* error, bool valid) { on_verified(error, valid); });
}

// An error means that the check itself failed to complete; without one, valid tells whether the
// signature matched. K is released to the delegate only in the last case.
void dh_groupx_sha1_t::on_verified(const exception_t* error, bool valid) {
    delegate_t* delegate = take_delegate();
    if (delegate == nullptr) {
        return;
    }
    if (error != nullptr) {
        delegate->fail(*error);
    } else if (!valid) {
        delegate->fail(kex_error(make_error_code(error_t::hostkey_signature_mismatch)));
    } else {
        delegate->kex_algo_done(util::append_mpint(k_.get()), h_);
    }
}

// The creator copies group and hands the verifier over to the new method object.
void add_dh_groupx_sha1(algo_factory_client_t& factory, dh_groupx_sha1_t::group_t group) {
    factory.add_kex_algo(group_name(group), [group](std::unique_ptr<hostkey_signature_verifier_t> verifier) {
        return std::make_unique<dh_groupx_sha1_t>(group, std::move(verifier));
    });
}

}  // namespace client

namespace server {

// The server's f is already computed in start(), but it goes out only in the reply, together with
// the signature.
void dh_groupx_sha1_t::begin() { delegate_->request_packet(); }

void dh_groupx_sha1_t::packet_received(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::kexdh_init) {
        throw unexpected_message_type_error(number, context);
    }
    const util::scoped_bignum_t e = in.read_positive_mpint();
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    log(log_level_t::information, "received SSH_MSG_KEXDH_INIT");
    check_peer_value(e);
    // Here the peer's value is e and the server's own is f, the reverse of the client's call.
    k_ = shared_secret(e);
    h_ = exchange_hash(host_key_->public_key_blob(), e.get(), own_public_.get(), k_.get());
    host_key_->sign(
        h_, [this](const exception_t* error, std::string signature) { on_signed(error, std::move(signature)); });
}

// Unlike the client's callback, this one keeps delegate_ until the end, since the reply still has
// to go out through it.
void dh_groupx_sha1_t::on_signed(const exception_t* error, std::string signature) {
    if (delegate_ == nullptr) {
        return;
    }
    if (error != nullptr) {
        take_delegate()->fail(*error);
        return;
    }
    std::string reply;
    util::write_byte(reply, messages::kexdh_reply);
    util::write_string(reply, host_key_->public_key_blob());
    util::write_mpint(reply, own_public_.get());
    util::write_string(reply, signature);
    log(log_level_t::information, "sending SSH_MSG_KEXDH_REPLY");
    // The reply must precede kex_algo_done(), which leads to SSH_MSG_NEWKEYS being sent; the
    // client expects the reply first.
    delegate_->send(std::move(reply));
    take_delegate()->kex_algo_done(util::append_mpint(k_.get()), h_);
}

void add_dh_groupx_sha1(algo_factory_server_t& factory, dh_groupx_sha1_t::group_t group) {
    factory.add_kex_algo(group_name(group), [group](std::unique_ptr<signature_capable_hostkey_t> host_key) {
        return std::make_unique<dh_groupx_sha1_t>(group, std::move(host_key));
    });
}

}  // namespace server

}  // namespace vl::ssh::transport::kex_algo
