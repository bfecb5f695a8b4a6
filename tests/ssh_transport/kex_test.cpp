/*
 * Drives kex_impl_t through key exchanges with a scripted method and a recorder in place of a real
 * algorithm and transport. The client tests use recording_factory; its ciphers and MACs leave
 * their key bytes in the global map recorded, which one test compares with a derivation done in
 * Python. The server tests go through negotiate_as_server, which feeds a KEXINIT and one more
 * packet to a fresh server and reports log lines, error and the fate of that packet. The factories
 * refer to the test's method_script_t, which therefore has to outlive the kex object.
 */
#include "support/crypto_support.hpp"
#include "support/kex_fakes.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/cipher/registration.hpp"
#include "vl/ssh/transport/compressor/none.hpp"
#include "vl/ssh/transport/kex_impl.hpp"
#include "vl/ssh/transport/mac/registration.hpp"
#include "vl/ssh/util/bignum.hpp"
#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace vl::ssh::transport;
using vl::ssh::role_t;
namespace util = vl::ssh::util;

// Key material handed to the created objects, by role: "in-key", "out-iv", "in-mac", ...
std::map<std::string, std::string> recorded;

// Leaves the data as it is, since the tests look only at the key and IV given to the function that
// creates it.
class recording_in_cipher_t : public in_cipher_t {
public:
    std::size_t block_size() const override { return 16; }
    void process(void*, std::size_t) override {}
};

class recording_out_cipher_t : public out_cipher_t {
public:
    std::size_t block_size() const override { return 16; }
    void process(void*, std::size_t) override {}
};

class recording_mac_t : public mac_t {
public:
    // With a length of 0, sign() has no bytes to write.
    std::size_t length() const override { return 0; }
    void sign(std::uint32_t, const void*, std::size_t, void*) override {}
};

// A client factory whose cipher and MAC names say which direction they serve, so the test
// sees which derived bytes went where.
std::shared_ptr<algo_factory_client_t> recording_factory(method_script_t& method) {
    // Each cipher name records in one direction only, and the key and IV sizes differ between the
    // two. If the kex object mixed up the directions, entries in recorded would be missing or have
    // the wrong length.
    auto factory = std::make_shared<algo_factory_client_t>();
    factory->add_encryption_algo(
        "rec-in", 32, 16,
        [](std::string key, std::string iv) {
            recorded["in-key"] = key;
            recorded["in-iv"] = iv;
            return std::make_unique<recording_in_cipher_t>();
        },
        [](std::string, std::string) { return std::make_unique<recording_out_cipher_t>(); });
    factory->add_encryption_algo(
        "rec-out", 24, 8, [](std::string, std::string) { return std::make_unique<recording_in_cipher_t>(); },
        [](std::string key, std::string iv) {
            recorded["out-key"] = key;
            recorded["out-iv"] = iv;
            return std::make_unique<recording_out_cipher_t>();
        });
    factory->add_mac_algo("rec-mac-in", 20, [](std::string key) {
        recorded["in-mac"] = key;
        return std::make_unique<recording_mac_t>();
    });
    factory->add_mac_algo("rec-mac-out", 40, [](std::string key) {
        recorded["out-mac"] = key;
        return std::make_unique<recording_mac_t>();
    });
    compressor::add_none(*factory);
    factory->add_kex_algo("test-kex", [&method](std::unique_ptr<vl::ssh::hostkey_signature_verifier_t>) {
        return std::make_unique<scripted_method_t>(method);
    });
    factory->add_hostkey_algo("ssh-rsa", [] { return std::make_unique<prefix_verifier_t>(); });
    return factory;
}

// RFC 4253 section 7.2 computed by Python's hashlib from the integer K, as an outside check
// of the mpint encoding and of the derivation.
std::map<std::string, std::string> python_derivation(const std::string& k_hex, const std::string& h,
                                                     const std::string& session_id) {
    // For a client, "out" is client-to-server, which takes the letters A, C and E. The sizes
    // repeat those in recording_factory and must change with them. They cover each case of the
    // loop: 8 and 16 bytes are cut from one 20-byte digest, 20 use it whole, and 24, 32 and 40
    // need a second digest, hashed over the key so far without letter or session id.
    const std::string script = R"(
import hashlib, sys
k = int(sys.argv[1], 16)
h = bytes.fromhex(sys.argv[2])
session = bytes.fromhex(sys.argv[3])
magnitude = k.to_bytes((k.bit_length() + 7) // 8, 'big')
if magnitude and magnitude[0] & 0x80:
    magnitude = b'\0' + magnitude
mpint = len(magnitude).to_bytes(4, 'big') + magnitude
for role, letter, n in [('out-iv', 'A', 8), ('in-iv', 'B', 16), ('out-key', 'C', 24), ('in-key', 'D', 32),
                        ('out-mac', 'E', 40), ('in-mac', 'F', 20)]:
    key = hashlib.sha1(mpint + h + letter.encode() + session).digest()
    while len(key) < n:
        key += hashlib.sha1(mpint + h + key).digest()
    print(role, key[:n].hex())
)";
    // K goes in as a plain number, so Python builds the mpint itself and an encoding mistake in
    // the C++ code shows up as different keys.
    const auto result = ssh_crypto_test::run("/usr/bin/python3 -c \"" + script + "\" " + k_hex + " " +
                                             vl::ssh::util::to_hex(h) + " " + vl::ssh::util::to_hex(session_id));
    EXPECT_EQ(result.status, 0);
    std::map<std::string, std::string> keys;
    std::istringstream lines(result.output);
    std::string role, hex;
    while (lines >> role >> hex) {
        keys[role] = ssh_crypto_test::from_hex(hex);
    }
    return keys;
}

// The client offers both names in both directions, so this peer's single name per list decides
// that rec-out is used for sending and rec-in for receiving.
kexinit_lists_t recording_peer() {
    kexinit_lists_t peer;
    peer.ciphers_c2s = "rec-out";
    peer.ciphers_s2c = "rec-in";
    peer.macs_c2s = "rec-mac-out";
    peer.macs_s2c = "rec-mac-in";
    return peer;
}

// One exchange of a client with the method's K and H; returns the exchange hash reported.
void run_exchange(vl::ssh::transport::kex_impl_t& kex, kex_recorder_t& recorder) {
    kex.start_active(&recorder);
    const std::string peer = make_kexinit(recording_peer());
    kex.packet_received(boost::asio::buffer(peer));
    // The scripted method does not wait for a packet here, so the peer's KEXINIT alone brings the
    // client to NEWKEYS, message 21. A failed ASSERT leaves just this helper; the caller goes on
    // and has to check the recorder itself.
    ASSERT_EQ(recorder.sent.back(), std::string(1, '\x15'));
    // NEWKEYS is a bare message number, so the client's own message can serve as the peer's.
    kex.packet_received(boost::asio::buffer(recorder.sent.back()));
}

TEST(kex, key_derivation_matches_python_hashlib_with_a_k_whose_top_bit_is_set) {
    boost::asio::io_context io;
    method_script_t method;
    // These 64 hex digits are 32 bytes starting with 80. The mpint needs a zero byte in front to
    // stay positive, so its length is 33, the 0x21 in the check below.
    const std::string k_hex = "80" + std::string(60, '5') + "c3";
    util::scoped_bignum_t k;
    const std::string k_bytes = ssh_crypto_test::from_hex(k_hex);
    k.assign_bytes(k_bytes.data(), k_bytes.size());
    method.k = util::append_mpint(k.get());
    ASSERT_EQ(method.k.substr(0, 6), std::string("\x00\x00\x00\x21\x00\x80", 6));
    method.h = std::string(20, '\x11');

    kex_impl_t kex(
        io, [&method] { return recording_factory(method); }, role_t::client, "SSH-2.0-KORB_11.0", "SSH-2.0-peer");
    kex_recorder_t first;
    run_exchange(kex, first);
    ASSERT_TRUE(first.keys);
    EXPECT_EQ(*first.done_hash, method.h);
    EXPECT_EQ(kex.session_id(), method.h);
    // In the first exchange H is also the session id, hence the same value twice.
    EXPECT_EQ(recorded, python_derivation(k_hex, method.h, method.h));

    // A re-key derives from the new H but keeps the first exchange's session id.
    const std::string first_cookie = first.sent[0].substr(1, 16);
    method.h = std::string(20, '\x22');
    // The map is global, and old entries would hide a key that the second exchange failed to hand
    // out.
    recorded.clear();
    kex_recorder_t second;
    // The same kex object has to run again, because it is what remembers the session id.
    run_exchange(kex, second);
    EXPECT_EQ(kex.session_id(), std::string(20, '\x11'));
    EXPECT_EQ(recorded, python_derivation(k_hex, method.h, std::string(20, '\x11')));
    EXPECT_NE(second.sent[0].substr(1, 16), first_cookie);
    io.poll();
}

TEST(kex, sent_kexinit_offers_the_same_lists_both_ways_and_no_languages) {
    boost::asio::io_context io;
    method_script_t method;
    kex_impl_t kex(
        io, [&method] { return recording_factory(method); }, role_t::client, "SSH-2.0-KORB_11.0", "SSH-2.0-peer");
    kex_recorder_t recorder;
    kex.start_active(&recorder);
    util::in_payload_t in(recorder.sent.at(0).data(), recorder.sent[0].size());
    EXPECT_EQ(in.read_byte(), 20);
    in.skip(16);
    std::vector<std::string> lists;
    // The ten lists are key exchange and host key, then one per direction for ciphers, MACs,
    // compression and languages.
    for (int i = 0; i < 10; ++i) {
        lists.push_back(in.read_string_copy());
    }
    EXPECT_FALSE(in.read_boolean());
    EXPECT_EQ(in.read_uint32(), 0u);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(lists[0], "test-kex");
    EXPECT_EQ(lists[1], "ssh-rsa");
    EXPECT_EQ(lists[2], "rec-in,rec-out");
    EXPECT_EQ(lists[2], lists[3]);
    EXPECT_EQ(lists[4], "rec-mac-in,rec-mac-out");
    EXPECT_EQ(lists[4], lists[5]);
    EXPECT_EQ(lists[6], "none");
    EXPECT_EQ(lists[6], lists[7]);
    EXPECT_EQ(lists[8], "");
    EXPECT_EQ(lists[9], "");
    EXPECT_EQ(recorder.requests, 1);
}

// A server factory with the real ciphers and MACs and a method that waits for one packet.
std::shared_ptr<algo_factory_server_t> server_factory(boost::asio::io_context& io, method_script_t& method) {
    // The order of registration matters: test-kex, ssh-rsa, 128-bit AES and the full-length MAC
    // come first in their kinds. The tests of the client's preference and of wrong guesses rely on
    // it.
    auto factory = std::make_shared<algo_factory_server_t>();
    for (auto type : {cipher::aes_type_t::aes_128, cipher::aes_type_t::aes_192, cipher::aes_type_t::aes_256}) {
        cipher::add_aes_ctr(*factory, type);
    }
    cipher::add_3des_cbc(*factory);
    mac::add_hmac_sha1(*factory, mac::hmac_sha1_t::digest_size_t::full);
    mac::add_hmac_sha1(*factory, mac::hmac_sha1_t::digest_size_t::truncated);
    compressor::add_none(*factory);
    // Both names create the same scripted method, as only the choice between them is tested; the
    // two host key names below share a signer likewise.
    for (const char* name : {"test-kex", "other-kex"}) {
        factory->add_kex_algo(name, [&method](std::unique_ptr<vl::ssh::signature_capable_hostkey_t>) {
            return std::make_unique<scripted_method_t>(method);
        });
    }
    for (const char* name : {"ssh-rsa", "ssh-dss"}) {
        factory->add_hostkey_algo(name, [&io] { return std::make_unique<prefix_signer_t>(io); });
    }
    return factory;
}

// An exception leaves next_packet_dropped false, so that flag means something only while error is
// empty.
struct negotiation_t {
    std::vector<std::string> log;
    std::optional<vl::ssh::exception_t> error;
    bool next_packet_dropped = false;
};

// A server receives the client's KEXINIT (then one more key-exchange packet).
negotiation_t negotiate_as_server(const kexinit_lists_t& client,
                                  vl::ssh::log_level_t level = vl::ssh::log_level_t::errors) {
    boost::asio::io_context io;
    method_script_t method;
    // Keeps the exchange open after KEXINIT, so the second packet has a method to reach and an
    // empty packets list shows that it was dropped.
    method.wants_packet = true;
    negotiation_t result;
    // The log function is global and refers to the local result, so it is removed again before
    // this function returns.
    vl::ssh::set_log_function([&result](const std::string& line) { result.log.push_back(line); });
    vl::ssh::set_log_levels(level);
    kex_impl_t kex(
        io, [&] { return server_factory(io, method); }, role_t::server, "SSH-2.0-KORB_11.0", "SSH-2.0-client");
    kex_recorder_t recorder;
    try {
        const std::string payload = make_kexinit(client);
        kex.start_passive(&recorder, boost::asio::buffer(payload));
        // clang-format off
        kex.packet_received(boost::asio::buffer(std::string("\x1e" "guessed or real")));
        // clang-format on
        result.next_packet_dropped = method.packets.empty();
    } catch (const vl::ssh::exception_t& error) {
        result.error = error;
    }
    vl::ssh::set_log_function(nullptr);
    return result;
}

bool logged(const negotiation_t& result, const std::string& line) {
    return std::find(result.log.begin(), result.log.end(), "Kex: " + line) != result.log.end();
}

TEST(kex, the_clients_order_decides_on_either_side) {
    kexinit_lists_t client;
    // The lists set here run against the server's own order. The server registers AES-128 before
    // AES-256, for example, so a choice of aes256-ctr shows that the client's order won.
    client.kex = "other-kex,test-kex";
    client.hostkeys = "ssh-dss,ssh-rsa";
    client.ciphers_c2s = "aes256-ctr,aes128-ctr";
    client.ciphers_s2c = "3des-cbc,aes128-ctr";
    client.macs_c2s = "hmac-sha1-96,hmac-sha1";
    auto result = negotiate_as_server(client);
    ASSERT_FALSE(result.error);
    EXPECT_TRUE(logged(result, "selected KEX algorithm other-kex with hostkey algorithm ssh-dss"));
    EXPECT_TRUE(logged(result, "selected client-to-server encryption algorithm: aes256-ctr"));
    EXPECT_TRUE(logged(result, "selected server-to-client encryption algorithm: 3des-cbc"));
    EXPECT_TRUE(logged(result, "selected client-to-server MAC algorithm: hmac-sha1-96"));
    EXPECT_TRUE(logged(result, "selected server-to-client MAC algorithm: hmac-sha1"));
}

TEST(kex, the_peers_name_lists_are_escaped_in_the_log) {
    kexinit_lists_t client;
    // The usable name comes first in both lists, so the negotiation succeeds and the odd names
    // matter to the log alone. Unescaped, the line break would begin a second line that looks like
    // a genuine Kex entry.
    client.kex = "test-kex,evil\r\nKex: forged";
    client.ciphers_c2s = "aes128-ctr,\x1b[0m";
    const negotiation_t result = negotiate_as_server(client, vl::ssh::log_level_t::information);
    ASSERT_FALSE(result.error);
    const auto received = std::find_if(result.log.begin(), result.log.end(), [](const std::string& line) {
        return line.rfind("Kex: received SSH_MSG_KEXINIT:", 0) == 0;
    });
    ASSERT_NE(received, result.log.end());
    EXPECT_NE(received->find("test-kex,evil\\x0D\\x0AKex: forged"), std::string::npos) << *received;
    EXPECT_NE(received->find("aes128-ctr,\\x1B[0m"), std::string::npos) << *received;
    // The description's own line breaks separate the lists; the peer's text adds none.
    EXPECT_EQ(std::count(received->begin(), received->end(), '\n'), 11) << *received;
    EXPECT_EQ(received->find_first_of("\r\x1b"), std::string::npos) << *received;
}

TEST(kex, no_common_algorithm_fails_with_the_category_error_and_reason_3) {
    using vl::ssh::error_t;
    // Each change spoils one list of an otherwise acceptable offer, so the error must come from
    // that list. A missing common host key counts as no common key exchange algorithm, and an
    // empty list fails like one with unknown names.
    struct row_t {
        std::function<void(kexinit_lists_t&)> change;
        error_t error;
    } rows[] = {
        {[](kexinit_lists_t& c) { c.kex = "curve25519-sha256"; }, error_t::no_common_kex_algorithm},
        {[](kexinit_lists_t& c) { c.hostkeys = "ssh-ed25519"; }, error_t::no_common_kex_algorithm},
        {[](kexinit_lists_t& c) { c.ciphers_c2s = ""; }, error_t::no_common_encryption_algorithm},
        {[](kexinit_lists_t& c) { c.ciphers_s2c = "chacha20-poly1305@openssh.com"; },
         error_t::no_common_encryption_algorithm},
        {[](kexinit_lists_t& c) { c.macs_s2c = "hmac-sha2-256"; }, error_t::no_common_mac_algorithm},
        {[](kexinit_lists_t& c) { c.compression_c2s = "zlib"; }, error_t::no_common_compression_algorithm},
        // Names match byte for byte only.
        {[](kexinit_lists_t& c) { c.macs_c2s = "HMAC-SHA1"; }, error_t::no_common_mac_algorithm},
    };
    for (const auto& row : rows) {
        kexinit_lists_t client;
        row.change(client);
        auto result = negotiate_as_server(client);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), make_error_code(row.error));
        EXPECT_EQ(result.error->disconnect_reason(), 3u);
    }
}

TEST(kex, a_wrong_guess_of_either_first_name_drops_exactly_the_next_packet) {
    // A guess is right when the client's first names equal the server's, here test-kex and
    // ssh-rsa. In the second row test-kex is still agreed on, but the client guessed
    // curve25519-sha256, so the packet that follows must be dropped.
    struct row_t {
        const char* kex;
        const char* hostkeys;
        bool dropped;
    } rows[] = {
        {"test-kex,other-kex", "ssh-rsa,ssh-dss", false},
        {"curve25519-sha256,test-kex", "ssh-rsa", true},
        {"test-kex", "ssh-ed25519,ssh-rsa", true},  // the host key guessed wrong counts as well
    };
    for (const auto& row : rows) {
        kexinit_lists_t client;
        client.kex = row.kex;
        client.hostkeys = row.hostkeys;
        client.first_kex_packet_follows = true;
        auto result = negotiate_as_server(client);
        ASSERT_FALSE(result.error) << row.kex << " " << row.hostkeys;
        EXPECT_EQ(result.next_packet_dropped, row.dropped) << row.kex << " " << row.hostkeys;
    }
}

TEST(kex, unexpected_messages_in_the_exchange_are_protocol_errors) {
    boost::asio::io_context io;
    method_script_t method;
    kex_impl_t kex(
        io, [&method] { return recording_factory(method); }, role_t::client, "SSH-2.0-KORB_11.0", "SSH-2.0-peer");
    kex_recorder_t recorder;
    kex.start_active(&recorder);
    try {
        // The client has sent its KEXINIT and waits for the peer's, so a method message comes too
        // early. The explicit length keeps the zero bytes in the string.
        kex.packet_received(boost::asio::buffer(std::string("\x1e\x00\x00\x00\x00", 5)));
        FAIL() << "KEXDH_INIT accepted in place of KEXINIT";
    } catch (const vl::ssh::exception_t& error) {
        EXPECT_EQ(error.context(), "Key exchange: Unexpected message: 30");
        EXPECT_EQ(error.disconnect_reason(), 2u);
    }

    // A new object, because the first one has already thrown and this case must get as far as
    // waiting for NEWKEYS.
    kex_impl_t second(
        io, [&method] { return recording_factory(method); }, role_t::client, "SSH-2.0-KORB_11.0", "SSH-2.0-peer");
    kex_recorder_t other;
    second.start_active(&other);
    const std::string peer = make_kexinit(recording_peer());
    second.packet_received(boost::asio::buffer(peer));
    try {
        // The message number is the expected 21, so the refusal is due to the extra zero byte
        // alone.
        second.packet_received(boost::asio::buffer(std::string("\x15\x00", 2)));
        FAIL() << "NEWKEYS with an extra byte accepted";
    } catch (const vl::ssh::exception_t& error) {
        EXPECT_EQ(error.context(), "Key exchange: Invalid message format");
    }
    io.poll();
}

}  // namespace
