/*
 * Drives the SSH binary packet protocol in memory, with scripted sockets in place of a network. An
 * end_t joins a transport_impl_t to a script holding the bytes written and the bytes to be read;
 * carry moves bytes from one script to the other and run lets pending handlers execute. A
 * two-ended test sends, runs the loop, carries the bytes across and runs it again before looking
 * at the receiver's recorder. install gives both ends matching keys without a key exchange; until
 * then packets travel unencrypted.
 */
#include "support/scripted_socket.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/common_algorithms.hpp"
#include "vl/ssh/transport/transport_impl.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace {

using namespace vl::ssh::transport;

// Copies each payload so that tests can compare it after the callback has returned. error stays
// empty until failed is called.
struct packet_recorder_t : transport_t::delegate_t {
    std::vector<std::string> payloads;
    std::optional<boost::system::error_code> error;
    int limit_reached = 0;
    void packet_received(boost::asio::const_buffer payload) override {
        payloads.emplace_back(static_cast<const char*>(payload.data()), payload.size());
    }
    void failed(const boost::system::error_code& e) override { error = e; }
    void send_limit_reached() override { ++limit_reached; }
};

// One end of the packet protocol over a scripted socket.
struct end_t {
    std::shared_ptr<socket_script_t> script;
    // Declared before packets, which is given a pointer to it: members are destroyed in reverse
    // order, so the protocol object goes first.
    packet_recorder_t delegate;
    std::unique_ptr<transport_impl_t> packets;

    // The socket disappears into the buffered stream, so the test keeps its own reference to the
    // script to feed reads and inspect writes. The 65536 bytes are the limit that the largest
    // packets are measured against.
    explicit end_t(boost::asio::io_context& io) : script(std::make_shared<socket_script_t>(io)) {
        auto buffered =
            std::make_shared<vl::ssh::io::buffered_io_t>(io, std::make_unique<scripted_socket_t>(script), 65536);
        packets = std::make_unique<transport_impl_t>(buffered);
        packets->set_delegate(&delegate);
    }
};

key_derivation_t fixed(char fill) {
    // Yields as many bytes as the algorithm asks for, all equal to fill, so the same letter gives
    // both ends the same key whatever its size.
    return [fill](std::size_t n) { return std::string(n, fill); };
}

// The objects of both directions for a cipher and a MAC, keyed so that `sender` encrypts for
// `receiver`.
void install(end_t& sender, end_t& receiver, const std::string& cipher, const std::string& mac) {
    algo_factory_client_t factory;
    add_common_algorithms(factory);
    newkeys_t send_keys;
    // Lower-case letters key the direction from sender to receiver, upper-case ones the way back.
    // The receiver's in objects must take the letters of the sender's out objects, or its MAC
    // check would fail.
    send_keys.out_cipher = factory.out_cipher_creator(cipher)(fixed('k'), fixed('i'));
    send_keys.in_cipher = factory.in_cipher_creator(cipher)(fixed('K'), fixed('I'));
    send_keys.out_mac = factory.mac_creator(mac)(fixed('m'));
    send_keys.in_mac = factory.mac_creator(mac)(fixed('M'));
    send_keys.in_compressor = factory.create_in_compressor("none");
    send_keys.out_compressor = factory.create_out_compressor("none");
    newkeys_t receive_keys;
    receive_keys.in_cipher = factory.in_cipher_creator(cipher)(fixed('k'), fixed('i'));
    receive_keys.out_cipher = factory.out_cipher_creator(cipher)(fixed('K'), fixed('I'));
    receive_keys.in_mac = factory.mac_creator(mac)(fixed('m'));
    receive_keys.out_mac = factory.mac_creator(mac)(fixed('M'));
    receive_keys.in_compressor = factory.create_in_compressor("none");
    receive_keys.out_compressor = factory.create_out_compressor("none");
    sender.packets->set_newkeys(std::move(send_keys));
    receiver.packets->set_newkeys(std::move(receive_keys));
}

void run(boost::asio::io_context& io) {
    // poll leaves the context stopped once it runs out of work, and a stopped context executes
    // nothing, so restart comes first. poll does not block, so a read still waiting for data
    // cannot hang the test.
    io.restart();
    io.poll();
}

// Moves what one end wrote to the other end's socket.
void carry(end_t& from, end_t& to) {
    if (!from.script->written.empty()) {
        to.script->feed(std::move(from.script->written));
        // A moved-from string has an unspecified value; without the clear, old bytes could be
        // carried a second time.
        from.script->written.clear();
    }
}

TEST(packet_protocol, unencrypted_framing_follows_the_padding_rule) {
    boost::asio::io_context io;
    end_t end(io);
    // The wire size is 4 + 1 + payload + padding, a multiple of 8 with at least 4 bytes of
    // padding. For payload 0, 3 bytes would reach 8 but are too few, so 11 are added:
    // packet_length is 1 + 0 + 11 = 12. Payload 12 gives 17 + 7 = 24 on the wire and packet_length
    // 20.
    struct row_t {
        std::size_t payload;
        std::uint32_t packet_length;
        std::uint8_t padding;
    } rows[] = {{0, 12, 11}, {3, 12, 8}, {4, 12, 7}, {11, 20, 8}, {12, 20, 7}};
    for (const auto& row : rows) {
        end.script->written.clear();
        end.packets->send(std::string(row.payload, 'p'));
        run(io);
        const std::string& wire = end.script->written;
        ASSERT_EQ(wire.size(), row.packet_length + 4u) << row.payload;
        std::uint32_t length;
        std::memcpy(&length, wire.data(), 4);
        EXPECT_EQ(boost::endian::big_to_native(length), row.packet_length);
        EXPECT_EQ(static_cast<std::uint8_t>(wire[4]), row.padding);
        EXPECT_EQ(wire.substr(5, row.payload), std::string(row.payload, 'p'));
    }
}

class round_trip_t : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(round_trip_t, every_payload_size_comes_back_unchanged) {
    const auto& [cipher, mac] = GetParam();
    boost::asio::io_context io;
    end_t sender(io);
    end_t receiver(io);
    if (cipher != "none") {
        install(sender, receiver, cipher, mac);
    }
    // The largest payload whose packet with padding and MAC still fits the 65,536-byte buffer.
    const std::size_t block = cipher == "none" ? 8 : (cipher == "3des-cbc" ? 8 : 16);
    const std::size_t mac_length = mac == "hmac-sha1" ? 20 : (mac == "hmac-sha1-96" ? 12 : 0);
    // Rounds the room left beside the MAC down to whole blocks, then takes off 5 header bytes and
    // the minimum padding of 4. AES with a 20-byte MAC: 65516 becomes 65504, which leaves 65495.
    // Unencrypted: 65536 - 9 = 65527.
    const std::size_t max_payload = (65536 - mac_length) / block * block - 5 - 4;
    std::vector<std::size_t> sizes = {0, 1, 3, 15, 16, 17, 255, 256, 32768, 49152, max_payload};
    for (std::size_t size : sizes) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The bytes depend on position and size, so shifted data or leftovers of an earlier
            // size show up; size 3 gives 3, 34, 65.
            payload[i] = static_cast<char>(i * 31 + size);
        }
        sender.packets->send(payload);
        run(io);
        ASSERT_LE(sender.script->written.size(), 65536u) << size;
        // One call asks for one packet. The same two ends serve all sizes, so sequence numbers and
        // cipher state also have to stay in step from one size to the next.
        receiver.packets->receive_packet();
        carry(sender, receiver);
        run(io);
        ASSERT_FALSE(receiver.delegate.error) << cipher << " " << mac << " " << size;
        ASSERT_EQ(receiver.delegate.payloads.size(), 1u) << size;
        EXPECT_EQ(receiver.delegate.payloads[0], payload) << cipher << " " << mac << " " << size;
        receiver.delegate.payloads.clear();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ciphers_and_macs, round_trip_t,
                         ::testing::Values(std::make_tuple("none", "none"),
                                           std::make_tuple("aes128-ctr", "hmac-sha1"),
                                           std::make_tuple("aes128-ctr", "hmac-sha1-96"),
                                           std::make_tuple("aes192-ctr", "hmac-sha1"),
                                           std::make_tuple("aes192-ctr", "hmac-sha1-96"),
                                           std::make_tuple("aes256-ctr", "hmac-sha1"),
                                           std::make_tuple("aes256-ctr", "hmac-sha1-96"),
                                           std::make_tuple("3des-cbc", "hmac-sha1"),
                                           std::make_tuple("3des-cbc", "hmac-sha1-96")));
// clang-format on

TEST(packet_protocol, gathered_payloads_sent_in_one_turn_arrive_joined_and_in_order) {
    // length counts body bytes only and may cut the body short: the third row takes 6 of 13 bytes,
    // "only" and "th". The other rows cover an empty piece in the middle, large pieces and no body
    // at all.
    struct row_t {
        std::string head;
        std::vector<std::string> body;
        std::size_t length;
    } rows[] = {
        {"H", {"abc", "", "defgh"}, 8},
        {"head", {std::string(40000, 'x'), std::string(9000, 'y')}, 49000},
        {"", {"only", "the first"}, 6},
        {"no body", {}, 0},
    };
    for (const std::string cipher : {"aes128-ctr", "3des-cbc"}) {
        boost::asio::io_context io;
        end_t sender(io);
        end_t receiver(io);
        install(sender, receiver, cipher, "hmac-sha1");
        std::vector<std::string> expected;
        for (const auto& row : rows) {
            std::vector<boost::asio::const_buffer> body;
            std::string joined = row.head;
            for (const auto& piece : row.body) {
                body.emplace_back(piece.data(), piece.size());
                joined += piece;
            }
            // The packets of all rows are handed over before the loop runs, so no write completion
            // can be handled between them.
            sender.packets->send_gathered(row.head, body, row.length);
            expected.push_back(joined.substr(0, row.head.size() + row.length));
        }
        run(io);
        carry(sender, receiver);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // carry delivered the packets in one piece, yet each request yields one payload, so
            // there is one request per expected payload.
            receiver.packets->receive_packet();
            run(io);
        }
        ASSERT_FALSE(receiver.delegate.error) << cipher;
        EXPECT_EQ(receiver.delegate.payloads, expected) << cipher;
    }
}

// A raw unencrypted packet: length field, padding length, payload and padding as given.
std::string raw_packet(std::uint32_t packet_length, std::uint8_t padding_length, std::size_t body) {
    // body counts the bytes after the padding length, so a consistent packet has body =
    // packet_length - 1. Nothing is checked here, which lets a test state lengths that contradict
    // each other.
    std::string packet(4, '\0');
    const std::uint32_t big = boost::endian::native_to_big(packet_length);
    std::memcpy(packet.data(), &big, 4);
    packet.push_back(static_cast<char>(padding_length));
    packet.append(body, 'x');
    return packet;
}

TEST(packet_protocol, malformed_lengths_are_refused_as_protocol_errors) {
    const auto protocol_error = make_error_code(vl::ssh::error_t::protocol_error);
    struct row_t {
        const char* what;
        std::string wire;
        // The payload is packet_length - 1 - padding: 12 - 1 - 11 = 0 is accepted, 12 - 1 - 12 =
        // -1 is not. At the upper end 65,532 plus the 4-byte length field is exactly 65,536.
        bool accepted;
    } rows[] = {
        {"length 0", raw_packet(0, 0, 3), false},
        {"unaligned length", raw_packet(13, 4, 16), false},
        {"length 65,540", raw_packet(65540, 4, 65540), false},
        {"length 65,532 fills the buffer", raw_packet(65532, 4, 65531), true},
        {"padding equal to the packet length", raw_packet(12, 12, 11), false},
        {"padding larger than the packet length", raw_packet(12, 200, 11), false},
        {"padding one less: empty payload", raw_packet(12, 11, 11), true},
    };
    for (const auto& row : rows) {
        boost::asio::io_context io;
        end_t end(io);
        end.packets->receive_packet();
        end.script->feed(row.wire);
        run(io);
        if (row.accepted) {
            EXPECT_FALSE(end.delegate.error) << row.what;
            EXPECT_EQ(end.delegate.payloads.size(), 1u) << row.what;
        } else {
            ASSERT_TRUE(end.delegate.error) << row.what;
            EXPECT_EQ(*end.delegate.error, protocol_error) << row.what;
            EXPECT_TRUE(end.delegate.payloads.empty()) << row.what;
        }
    }
}

TEST(packet_protocol, flipped_ciphertext_byte_is_a_mac_error) {
    boost::asio::io_context io;
    end_t sender(io);
    end_t receiver(io);
    install(sender, receiver, "aes128-ctr", "hmac-sha1");
    sender.packets->send("payload under test");
    run(io);
    // Byte 20 is in the second 16-byte block. In counter mode a flipped ciphertext bit changes
    // only the same plaintext bit, so the length in the first block still decrypts correctly and
    // it is the MAC that catches the change.
    sender.script->written[20] ^= 0x01;
    receiver.packets->receive_packet();
    carry(sender, receiver);
    run(io);
    ASSERT_TRUE(receiver.delegate.error);
    EXPECT_EQ(*receiver.delegate.error, make_error_code(vl::ssh::error_t::mac_error));
}

TEST(packet_protocol, sequence_numbers_continue_across_new_keys) {
    // The receiver counts three unencrypted packets; after new keys its MAC only matches when
    // both ends carry on with sequence number 3.
    boost::asio::io_context io;
    end_t sender(io);
    end_t receiver(io);
    for (int i = 0; i < 3; ++i) {
        sender.packets->send("plain");
        run(io);
        receiver.packets->receive_packet();
        carry(sender, receiver);
        run(io);
    }
    // The keys change only after the last plain packet has been received; one still under way
    // would be read with the new keys.
    install(sender, receiver, "3des-cbc", "hmac-sha1-96");
    sender.packets->send("keyed");
    run(io);
    receiver.packets->receive_packet();
    carry(sender, receiver);
    run(io);
    ASSERT_FALSE(receiver.delegate.error);
    ASSERT_EQ(receiver.delegate.payloads.size(), 4u);
    EXPECT_EQ(receiver.delegate.payloads[3], "keyed");
}

TEST(packet_protocol, send_limit_counts_whole_packets) {
    boost::asio::io_context io;
    end_t end(io);
    // The counting happens inside send, so the checks need no loop run. 33 - 16 = 17, then 17 - 16
    // = 1, and the third packet of 16 bytes uses up that last byte.
    end.packets->set_send_limit(33);
    end.packets->send(std::string(3, 'a'));  // 16 bytes on the wire
    EXPECT_EQ(end.delegate.limit_reached, 0);
    end.packets->send(std::string(3, 'a'));  // 16 more: 1 left
    EXPECT_EQ(end.delegate.limit_reached, 0);
    end.packets->send(std::string(3, 'a'));
    EXPECT_EQ(end.delegate.limit_reached, 1);
    end.packets->send(std::string(3, 'a'));  // the limit is off now
    EXPECT_EQ(end.delegate.limit_reached, 1);

    end.packets->set_send_limit(16);  // a packet of exactly the rest reaches it
    end.packets->send(std::string(3, 'a'));
    EXPECT_EQ(end.delegate.limit_reached, 2);
}

}  // namespace
