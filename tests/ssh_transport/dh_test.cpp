/*
 * Runs the client and server halves of the dh-groupX-sha1 exchange against each other in memory
 * and checks both the result and the refusals. pair_t starts the halves with recording delegates;
 * a test then carries the client's first message to the server and the reply, intact or altered,
 * back to the client by hand. Success leaves K and H in done and a bad signature lands in
 * failures, while malformed messages and bad public values arrive as exceptions. Python recomputes
 * H from the wire bytes, so a mistake shared by both halves still shows.
 */
#include "support/crypto_support.hpp"
#include "support/kex_fakes.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"
#include "vl/ssh/util/bignum.hpp"
#include "vl/ssh/util/hex.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::ssh::transport;
namespace util = vl::ssh::util;
using group_t = kex_algo::dh_groupx_sha1_t::group_t;

// Plays the transport for one half and just records what it reports. Both halves hash these four
// strings into H, so the two instances must hold equal strings or the hashes differ.
struct dh_delegate_t : kex_algo_t::delegate_t {
    std::string v_c = "SSH-2.0-client";
    std::string v_s = "SSH-2.0-server";
    std::string i_c = "client kexinit";
    std::string i_s = "server kexinit";
    std::vector<std::string> sent;
    int requests = 0;
    // Empty until the exchange succeeds, then K as an encoded mpint and H as raw bytes. The
    // refusal tests rely on it staying empty.
    std::optional<std::pair<std::string, std::string>> done;
    std::vector<vl::ssh::exception_t> failures;

    const std::string& client_version() const override { return v_c; }
    const std::string& server_version() const override { return v_s; }
    const std::string& client_kexinit() const override { return i_c; }
    const std::string& server_kexinit() const override { return i_s; }
    void send(std::string payload) override { sent.push_back(std::move(payload)); }
    void request_packet() override { ++requests; }
    void kex_algo_done(std::string k, std::string h) override { done = {std::move(k), std::move(h)}; }
    void fail(const vl::ssh::exception_t& error) override { failures.push_back(error); }
};

// Members are destroyed in reverse order, so the halves go before the delegates they were started
// with and the io_context given to the signer. Keep io and the delegates declared first.
struct pair_t {
    boost::asio::io_context io;
    dh_delegate_t client_side;
    dh_delegate_t server_side;
    kex_algo::client::dh_groupx_sha1_t client;
    kex_algo::server::dh_groupx_sha1_t server;

    explicit pair_t(group_t group)
        : client(group, std::make_unique<prefix_verifier_t>()), server(group, std::make_unique<prefix_signer_t>(io)) {
        // Starting the client makes it send KEXDH_INIT at once, so reply() can read sent.at(0);
        // the server sends nothing until that message arrives.
        client.start(&client_side);
        server.start(&server_side);
    }

    // Runs the server on the client's KEXDH_INIT; returns the server's KEXDH_REPLY.
    std::string reply() {
        server.packet_received(boost::asio::buffer(client_side.sent.at(0)));
        // The signer was given io, so the reply is read only after the handlers queued there have
        // run.
        io.poll();
        return server_side.sent.at(0);
    }
};

std::string prime_hex(group_t group) {
    util::scoped_bignum_t p;
    group == group_t::group1 ? BN_get_rfc2409_prime_1024(p.get()) : BN_get_rfc3526_prime_2048(p.get());
    char* hex = BN_bn2hex(p.get());
    std::string text(hex);
    // BN_bn2hex allocates the text, so it is copied first and then released with OpenSSL's own
    // free.
    OPENSSL_free(hex);
    return text;
}

// H = SHA-1 over the RFC 4253 section 8 fields, computed by Python from the wire messages.
std::string python_exchange_hash(const dh_delegate_t& d, const std::string& init, const std::string& reply,
                                 const std::string& k_mpint) {
    // The script stands in double quotes on the command line, so it must not contain any. field()
    // returns the length prefix along with the bytes, so K_S, e and f are hashed as they stood on
    // the wire; k already has its prefix, and just the four strings need string(). Offset 1 skips
    // the message number.
    const std::string script = R"(
import hashlib, struct, sys
v_c, v_s, i_c, i_s, init, reply, k = (bytes.fromhex(a) for a in sys.argv[1:8])
def string(b): return struct.pack('>I', len(b)) + b
def field(buf, at):
    n = struct.unpack('>I', buf[at:at + 4])[0]
    return buf[at:at + 4 + n], at + 4 + n
e, _ = field(init, 1)
k_s, at = field(reply, 1)
f, _ = field(reply, at)
print(hashlib.sha1(string(v_c) + string(v_s) + string(i_c) + string(i_s) + k_s + e + f + k).hexdigest())
)";
    std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    for (const auto* part : {&d.v_c, &d.v_s, &d.i_c, &d.i_s, &init, &reply, &k_mpint}) {
        // Hex carries binary bytes unharmed through the command line. An empty value would leave
        // no argument and break the unpacking into seven, so no part may be empty.
        command += " " + vl::ssh::util::to_hex(*part);
    }
    const auto result = ssh_crypto_test::run(command);
    EXPECT_EQ(result.status, 0);
    // A SHA-1 digest is 20 bytes, thus 40 hex digits; the cut drops the line break after them.
    return ssh_crypto_test::from_hex(result.output.substr(0, 40));
}

TEST(dh_groupx_sha1, both_sides_agree_on_k_and_h_and_python_agrees_on_h) {
    for (group_t group : {group_t::group1, group_t::group14}) {
        pair_t pair(group);
        EXPECT_EQ(pair.client_side.requests, 1);
        EXPECT_EQ(pair.server_side.requests, 1);
        const std::string reply = pair.reply();
        ASSERT_TRUE(pair.server_side.done);
        pair.client.packet_received(boost::asio::buffer(reply));
        ASSERT_TRUE(pair.client_side.done);
        EXPECT_EQ(pair.client_side.done, pair.server_side.done);
        const auto& [k, h] = *pair.client_side.done;
        EXPECT_EQ(h.size(), 20u);
        EXPECT_EQ(h, python_exchange_hash(pair.client_side, pair.client_side.sent[0], reply, k));
    }
}

// The mpint field as the wire carries it: its length, then the bytes as given.
std::string raw_mpint(const std::string& bytes_hex) {
    // No mpint rule is applied, so malformed values can be sent: "FB" becomes 00 00 00 01 FB.
    std::string field;
    util::write_string(field, ssh_crypto_test::from_hex(bytes_hex));
    return field;
}

// The minimal mpint field of the non-negative number in hex.
std::string mpint_of(const std::string& hex) {
    util::scoped_bignum_t value;
    const std::string bytes = ssh_crypto_test::from_hex(hex);
    value.assign_bytes(bytes.data(), bytes.size());
    std::string field;
    util::write_mpint(field, value.get());
    return field;
}

std::string bignum_hex(const BIGNUM* value) {
    char* text = BN_bn2hex(value);
    std::string hex(text);
    OPENSSL_free(text);
    return hex;
}

// The server's KEXDH_REPLY with its host key and signature but another f.
std::string reply_with_f(const std::string& reply, const std::string& f_field) {
    util::in_payload_t in(reply.data(), reply.size());
    in.read_byte();
    const std::string host_key = in.read_string_copy();
    in.read_mpint();
    // This signature was made over the exchange hash with the original f, and it is passed on
    // unchanged.
    const std::string signature = in.read_string_copy();
    std::string payload;
    util::write_byte(payload, 31);
    util::write_string(payload, host_key);
    payload += f_field;
    util::write_string(payload, signature);
    return payload;
}

// The server's check of e and the client's check of f: 1 < value < p - 1, written as a
// positive mpint without a needless leading zero.
TEST(dh_groupx_sha1, public_values_outside_one_to_p_minus_one_or_not_positive_mpints_are_refused) {
    const std::string invalid = "dh-groupX-sha1: Invalid Diffie-Hellman public value";
    for (group_t group : {group_t::group1, group_t::group14}) {
        const std::string p = prime_hex(group);
        util::scoped_bignum_t p_minus_1;
        const std::string p_bytes = ssh_crypto_test::from_hex(p);
        p_minus_1.assign_bytes(p_bytes.data(), p_bytes.size());
        BN_sub_word(p_minus_1.get(), 1);
        // Both bounds are exclusive: 1 and p - 1 are refused, 2 passes. The encoding is judged
        // apart from the value, so 2 written as 00 02 is refused although it is in range.
        struct row_t {
            const char* what;
            std::string field;
            std::string refusal;  // empty: accepted
        } rows[] = {
            {"0", raw_mpint(""), "Mpint is not positive"},
            {"1", mpint_of("01"), invalid},
            {"2", mpint_of("02"), ""},
            {"0xFB, which is -5", raw_mpint("FB"), "Mpint is not positive"},
            {"-1 in two bytes", raw_mpint("FFFF"), "Mpint is not positive"},
            {"2 with a leading zero", raw_mpint("0002"), "Non-minimal mpint"},
            {"a lone zero byte", raw_mpint("00"), "Non-minimal mpint"},
            {"p - 1", mpint_of(bignum_hex(p_minus_1.get())), invalid},
            {"p", mpint_of(p), invalid},
            {"256 p", mpint_of(p + "00"), invalid},
        };
        for (const auto& row : rows) {
            for (const bool client : {false, true}) {
                pair_t pair(group);
                std::string packet;
                if (client) {
                    // reply() completes the server's half, so server_side.done is already set in
                    // this case and the last check must look at the receiving side alone.
                    packet = reply_with_f(pair.reply(), row.field);
                } else {
                    util::write_byte(packet, 30);
                    packet += row.field;
                }
                const auto receive = [&] {
                    if (client) {
                        pair.client.packet_received(boost::asio::buffer(packet));
                    } else {
                        pair.server.packet_received(boost::asio::buffer(packet));
                    }
                };
                const std::string where = std::string(row.what) + (client ? " as f" : " as e");
                if (row.refusal.empty()) {
                    // With f = 2 the old signature does not fit the hash the client computes. A
                    // mismatch goes to fail() and is not thrown, so this shows just that the value
                    // itself was let through.
                    EXPECT_NO_THROW(receive()) << where;
                    continue;
                }
                try {
                    receive();
                    ADD_FAILURE() << "accepted: " << where;
                } catch (const vl::ssh::exception_t& error) {
                    EXPECT_EQ(error.context(), row.refusal) << where;
                    EXPECT_EQ(error.disconnect_reason(), 2u) << where;
                }
                EXPECT_FALSE(client ? pair.client_side.done : pair.server_side.done) << where;
            }
        }
    }
}

TEST(dh_groupx_sha1, malformed_replies_and_bad_signatures) {
    {
        pair_t pair(group_t::group14);
        try {
            pair.client.packet_received(boost::asio::buffer(pair.client_side.sent[0]));  // a KEXDH_INIT
            ADD_FAILURE();
        } catch (const vl::ssh::exception_t& error) {
            EXPECT_EQ(error.context(), "dh-groupX-sha1: Unexpected message: 30");
        }
    }
    {
        pair_t pair(group_t::group14);
        const std::string reply = pair.reply() + "!";
        try {
            pair.client.packet_received(boost::asio::buffer(reply));
            ADD_FAILURE();
        } catch (const vl::ssh::exception_t& error) {
            EXPECT_EQ(error.context(), "dh-groupX-sha1: Invalid message format");
        }
    }
    {
        pair_t pair(group_t::group1);
        std::string reply = pair.reply();
        reply.back() ^= 0x01;  // the last byte of the signature blob
        // The flipped bit leaves the lengths intact, so the reply still parses and the mismatch
        // reaches fail() instead of an exception.
        pair.client.packet_received(boost::asio::buffer(reply));
        ASSERT_EQ(pair.client_side.failures.size(), 1u);
        EXPECT_EQ(pair.client_side.failures[0].code(), make_error_code(vl::ssh::error_t::hostkey_signature_mismatch));
        EXPECT_EQ(pair.client_side.failures[0].disconnect_reason(), 3u);
        EXPECT_FALSE(pair.client_side.done);
    }
}

}  // namespace
