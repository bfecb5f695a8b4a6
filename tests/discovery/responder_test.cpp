// The responder: what it binds, what it answers and what it ignores.
#include "discovery/udp_peer.hpp"
#include "tn/discovery/responder.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using tn::discovery::responder_t;
using level_t = tn::util::log_level_t;

const std::string probe(4, '\0');

// The answers of a responder for a listener on port 4040, byte for byte as the protobuf
// wire format lays them out: field 1 (address, length-delimited), field 2 (port, varint
// 4040 = c8 1f).
const std::string wildcard_answer("\x10\xc8\x1f", 3);
std::string answer_with_address(const std::string& address) {
    return "\x0a" + std::string(1, static_cast<char>(address.size())) + address + wildcard_answer;
}

struct responder_fixture : ::testing::Test {
    log_capture_t log;
    boost::asio::io_context io;

    // Sends `bytes` to the responder and returns what came back within a short while.
    std::vector<datagram_t> ask(udp_peer_t& peer, const udp::endpoint& responder, const std::string& bytes,
                                std::size_t expected = 1) {
        peer.send(bytes, responder);
        std::vector<datagram_t> answers;
        run_until(
            io,
            [&] {
                auto more = peer.take();
                answers.insert(answers.end(), more.begin(), more.end());
                return expected > 0 && answers.size() >= expected;
            },
            std::chrono::milliseconds(expected ? 30000 : 150));
        return answers;
    }
};

TEST_F(responder_fixture, wildcard_listener_binds_dual_stack_and_answers_without_address) {
    responder_t responder(io, 0, tcp::endpoint(make_address("::"), 4040));
    const auto bound = responder.local_endpoint();
    EXPECT_EQ(bound.address(), make_address("::"));
    ASSERT_NE(bound.port(), 0);

    udp_peer_t v6_peer(io, udp::endpoint(make_address("::1"), 0));
    auto answers = ask(v6_peer, udp::endpoint(make_address("::1"), bound.port()), probe);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes, wildcard_answer);
    EXPECT_EQ(answers[0].sender.port(), bound.port());

    // IPV6_V6ONLY is off: an IPv4 host's probe reaches the IPv6 socket and is answered to the
    // host's IPv4-mapped source.
    udp_peer_t v4_peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    answers = ask(v4_peer, udp::endpoint(make_address("127.0.0.1"), bound.port()), probe);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes, wildcard_answer);

    EXPECT_EQ(log.texts(level_t::debug)[0], "Discovery responder: response: port: 4040");
}

TEST_F(responder_fixture, announced_address_and_socket_family_follow_the_listener) {
    struct case_t {
        const char* listener;
        bool ipv6_socket;
        std::string answer;
    };
    const case_t cases[] = {
        {"0.0.0.0", false, wildcard_answer},
        {"::ffff:0.0.0.0", false, wildcard_answer},
        {"::ffff:192.0.2.7", false, answer_with_address("192.0.2.7")},
        {"127.0.0.1", false, answer_with_address("127.0.0.1")},
        {"::1", true, answer_with_address("::1")},
        {"2001:db8::7", true, answer_with_address("2001:db8::7")},
    };
    udp_peer_t peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener);
        responder_t responder(io, 0, tcp::endpoint(make_address(c.listener), 4040));
        const auto bound = responder.local_endpoint();
        EXPECT_EQ(bound.address(), c.ipv6_socket ? make_address("::") : make_address("0.0.0.0"));
        const auto answers = ask(peer, udp::endpoint(make_address("127.0.0.1"), bound.port()), probe);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].bytes, c.answer);
    }
    EXPECT_TRUE(log.has("0 Discovery responder: response: address: \"192.0.2.7\" port: 4040"));
}

TEST_F(responder_fixture, only_exactly_four_zero_bytes_are_answered) {
    responder_t responder(io, 0, tcp::endpoint(make_address("::"), 4040));
    const udp::endpoint target(make_address("127.0.0.1"), responder.local_endpoint().port());
    udp_peer_t peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    // clang-format off
    const std::string not_probes[] = {
        std::string(5, '\0'),
        std::string("\0\0\0\x01", 4),
        std::string("\x01\0\0\0", 4),
        std::string(3, '\0'),
        std::string(),
        std::string(9, '\0'),  // cut to 8 bytes by the receive
        std::string(200, '\0'),
    };
    // clang-format on
    for (const auto& bytes : not_probes) {
        SCOPED_TRACE(bytes.size());
        EXPECT_TRUE(ask(peer, target, bytes, 0).empty());
    }
    EXPECT_EQ(log.texts(level_t::debug).size(), 1u + std::size(not_probes));
    EXPECT_EQ(log.texts(level_t::debug).back(), "Discovery responder: wrong message received");

    // It still answers afterwards, each probe once.
    peer.send(probe, target);
    const auto answers = ask(peer, target, probe, 2);
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_TRUE(ask(peer, target, std::string(4, '\x01'), 0).empty());
}

// A port held by sockets that do not share it.
struct occupied_port_t {
    explicit occupied_port_t(boost::asio::io_context& io, bool ipv4_too) : v6(io), v4(io) {
        v6.open(udp::v6());
        v6.set_option(boost::asio::ip::v6_only(true));
        v6.bind(udp::endpoint(udp::v6(), 0));
        port = v6.local_endpoint().port();
        if (ipv4_too) {
            v4.open(udp::v4());
            v4.bind(udp::endpoint(udp::v4(), port));
        }
    }
    udp::socket v6, v4;
    std::uint16_t port = 0;
};

TEST_F(responder_fixture, an_ipv6_socket_that_cannot_be_bound_falls_back_to_ipv4) {
    occupied_port_t occupied(io, false);
    responder_t responder(io, occupied.port, tcp::endpoint(make_address("::"), 4040));
    EXPECT_EQ(responder.local_endpoint(), udp::endpoint(make_address("0.0.0.0"), occupied.port));
    EXPECT_EQ(log.texts(level_t::debug)[0], "Discovery responder: Cannot bind to [::]:" +
                                                std::to_string(occupied.port) + ": Address already in use [system:98]");
    udp_peer_t peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const auto answers = ask(peer, udp::endpoint(make_address("127.0.0.1"), occupied.port), probe);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes, wildcard_answer);
}

TEST_F(responder_fixture, a_port_that_cannot_be_bound_at_all_throws_the_last_error) {
    occupied_port_t occupied(io, true);
    const std::string v4_failure =
        "Cannot bind to 0.0.0.0:" + std::to_string(occupied.port) + ": Address already in use [system:98]";
    for (const char* listener : {"::", "0.0.0.0"}) {
        SCOPED_TRACE(listener);
        log.clear();
        try {
            responder_t responder(io, occupied.port, tcp::endpoint(make_address(listener), 4040));
            FAIL() << "bound an occupied port";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.what(), v4_failure);
            EXPECT_EQ(e.code(), boost::system::errc::address_in_use);
        }
        // An IPv4 listener tries IPv4 only; an IPv6 one both families.
        EXPECT_EQ(log.texts(level_t::debug).size(), std::string(listener) == "::" ? 2u : 1u);
        EXPECT_EQ(log.texts(level_t::debug).back(), "Discovery responder: " + v4_failure);
    }
}

TEST_F(responder_fixture, destroying_the_responder_releases_the_port_and_drops_pending_work) {
    auto responder = std::make_unique<responder_t>(io, 0, tcp::endpoint(make_address("::"), 4040));
    const auto port = responder->local_endpoint().port();
    udp_peer_t peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    peer.send(probe, udp::endpoint(make_address("127.0.0.1"), port));
    responder.reset();
    run_for_a_while(io);
    EXPECT_TRUE(peer.take().empty());
    // Without SO_REUSEADDR the port can be bound again only once nobody holds it.
    udp::socket again(io, udp::v4());
    EXPECT_NO_THROW(again.bind(udp::endpoint(udp::v4(), port)));
}

}  // namespace
