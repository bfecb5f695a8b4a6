// What one downstream peer (the channels of the links from one source address) may hold of the
// engine and aux sessions that every peer shares: channels played by the test over socket
// pairs, their sessions run on the local scanning engine's client over the scanning-engine
// stand-in.
#include "support/framed_peer.hpp"
#include "support/local_engine_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/scan_engine_standin.hpp"
#include "support/temp_dir.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/se/se.hpp"

#include <boost/asio/ip/address.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace engine = tn::channel::engine;

const auto peer_p = boost::asio::ip::make_address("127.0.0.2");
const auto peer_q = boost::asio::ip::make_address("127.0.0.3");

// Two sessions per channel, three per peer, six on the node: the node's figure is reached
// only by two peers and a channel of a link the node made.
engine::serving_limits_t small_limits() {
    engine::serving_limits_t limits;
    limits.engine_sessions_per_channel = 2;
    limits.engine_sessions_per_peer = 3;
    limits.engine_sessions = 6;
    limits.aux_sessions_per_channel = 2;
    limits.aux_sessions_per_peer = 3;
    limits.aux_sessions = 6;
    return limits;
}

class peer_shares_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(aux_dir);
        clients.client_gone.connect([this] { ++gone; });
    }

    framed_peer_t& add_client(const std::string& name, std::optional<boost::asio::ip::address> source) {
        peers.push_back(std::make_unique<framed_peer_t>(io));
        clients.add_client(peers.back()->stream(), "ENGINE channel client " + name, source);
        return *peers.back();
    }
    static void send(framed_peer_t& peer, const std::string& text) {
        engine::ClientMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        peer.send(message);
    }
    // Sends the start and checks its answer: none for an accepted session, the alarm for a
    // refused one. A subscription sent behind it is answered at once (the station id), so its
    // answer shows that the start's has come or never will; so does the end of the channel.
    static void expect_start(framed_peer_t& peer, const std::string& start, const std::string& alarm) {
        SCOPED_TRACE(start);
        const std::size_t before = peer.payloads.size();
        send(peer, start);
        send(peer, "subscribe { }");
        std::vector<std::string> answers;
        peer.run_until([&] {
            answers.clear();
            for (std::size_t n = before; n < peer.payloads.size(); ++n) {
                engine::UplinkMessage message;
                EXPECT_TRUE(message.ParseFromString(peer.payloads[n]));
                if (message.has_info()) {
                    return true;
                }
                answers.push_back(message.ShortDebugString());
            }
            return peer.end_of_file;
        });
        EXPECT_FALSE(peer.end_of_file) << "the channel ended";
        EXPECT_EQ(answers, alarm.empty() ? std::vector<std::string>{} : std::vector<std::string>{alarm});
    }

    temp_dir_t dir;
    std::string aux_dir = (dir.path() / "aux").string();
    scan_engine_standin_t standin{(dir.path() / "se.sock").string()};
    boost::asio::io_context io;
    connector_t connector{io, (dir.path() / "se.sock").string()};
    tn::se::se_t local{io, connector};
    info_t info;
    engine::clients_t clients{local, aux_dir, &info, small_limits()};
    std::vector<std::unique_ptr<framed_peer_t>> peers;
    log_capture_t log;
    int gone = 0;
};

std::string engine_start(int id) {
    return "engine { session_id: " + std::to_string(id) +
           " start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } } }";
}
std::string engine_alarm(int id) { return "engine { session_id: " + std::to_string(id) + " alarm { } }"; }
std::string aux_start(int id) {
    return "aux { id: \"\\00" + std::to_string(id) + "\" start_session { file_size: 10 } }";
}
std::string aux_alarm(int id) {
    return "aux { id: \"\\00" + std::to_string(id) + "\" alarm { what: \"Too many aux sessions\" } }";
}

// Each kind of session is counted on the channel, on its peer (all channels of one address)
// and on the node: at its share a peer is refused, another peer is still served, a channel of
// a link the node made counts on the node only, and what a peer's channel held is given back
// to the peer when the channel goes.
TEST_F(peer_shares_test, a_peer_is_held_to_its_share_and_others_are_served) {
    struct kind_t {
        const char* name;
        std::string (*start)(int);
        std::string (*alarm)(int);
        std::size_t (engine::clients_t::*held)() const;
        const char* peer_refusal;  // the line logged for the first refusal
    };
    const std::vector<kind_t> kinds = {
        {"sessions", engine_start, engine_alarm, &engine::clients_t::engine_sessions,
         "ENGINE channel client P2: refusing session 2: the sessions of 127.0.0.2 are at their limit"},
        {"aux sessions", aux_start, aux_alarm, &engine::clients_t::aux_sessions,
         "ENGINE channel client P2: refusing aux session 02: the aux sessions of 127.0.0.2 are at their limit"},
    };
    auto& p1 = add_client("P1", peer_p);
    auto& p2 = add_client("P2", peer_p);
    auto& q1 = add_client("Q1", peer_q);
    auto& made = add_client("U", std::nullopt);
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        struct case_t {
            framed_peer_t* channel;
            int id;
            bool refused;
        };
        // clang-format off
        const std::vector<case_t> cases = {
            {&p1, 1, false},
            {&p1, 2, false},
            {&p2, 1, false},    // the peer's third, on its other channel
            {&p2, 2, true},     // the peer's share (the refusal logged first)
            {&p1, 3, true},     // the channel's share
            {&q1, 1, false},    // another peer is served
            {&q1, 2, false},
            {&made, 1, false},  // counted on the node only: the node's sixth
            {&made, 2, true},   // the node's figure
        };
        // clang-format on
        for (const auto& c : cases) {
            expect_start(*c.channel, kind.start(c.id), c.refused ? kind.alarm(c.id) : "");
        }
        EXPECT_EQ((clients.*kind.held)(), 6u);
        EXPECT_TRUE(log.contains(kind.peer_refusal)) << log.dump();
    }

    // P1's link goes: its sessions are given back to the node and to its peer, whose other
    // channel may start them again up to that channel's own share.
    p1.close();
    p1.run_until([&] { return gone == 1; });
    EXPECT_EQ(clients.engine_sessions(), 4u);
    EXPECT_EQ(clients.aux_sessions(), 4u);
    for (const auto& kind : kinds) {
        expect_start(p2, kind.start(2), "");
        expect_start(p2, kind.start(3), kind.alarm(3));  // the channel's share now
        expect_start(q1, kind.start(3), kind.alarm(3));
    }
    EXPECT_EQ(clients.engine_sessions(), 5u);
    EXPECT_EQ(clients.aux_sessions(), 5u);
}

}  // namespace
