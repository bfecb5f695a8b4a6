// The local scanning engine's client against a scripted engine over a socket pair: one
// connection for every session, the remote protocol inside REMOTE_SHELL_MESSAGE and
// REMOTE_ENGINE_MESSAGE frames, failures that drop the connection, and the idle close, whose
// time comes when the test fires the idle timer.
#include "se_client_ipc.pb.h"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/loop_escape.hpp"
#include "support/manual_wait_timer.hpp"
#include "tn/se/se.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct provider_t : tn::se::se_t::link_provider_t {
    std::vector<link_callback_t> requests;
    void get_se_link(link_callback_t callback) override { requests.push_back(std::move(callback)); }
};

struct no_services_t : tn::remote_engine::callbacks_t {
    vl::SupportedCallbacks supported_callbacks() override { return {}; }
};

struct no_info_t : tn::remote_engine::scan_info_handler_t {
    void on_scan_info(vl::ScanFileInfo) override {}
};

class se_client_test : public ::testing::Test {
protected:
    static constexpr auto idle_time_limit = 300ms;

    std::unique_ptr<tn::se::se_t> make_client() {
        return std::make_unique<tn::se::se_t>(io, provider, idle_time_limit,
                                              std::make_unique<manual_wait_timer_t>(io, idle));
    }
    tn::remote_engine::engine_t::session_entry_t start() {
        return client->start_session(8, 600, 0, &services, std::nullopt, &info);
    }
    void call_version(tn::remote_engine::engine_t::session_entry_t session, const std::string& name) {
        client->call(session, vl::GetEngineVersion(), [this, name](std::exception_ptr error, std::uint32_t value) {
            done.push_back(name + ": " + error_text(error) + " " + std::to_string(value));
        });
    }
    // Answers the oldest outstanding connection request with the peer's end.
    void connect(framed_peer_t& peer) {
        ASSERT_FALSE(provider.requests.empty());
        auto request = std::move(provider.requests.front());
        provider.requests.erase(provider.requests.begin());
        request(nullptr, peer.stream());
    }
    // The remote-protocol envelope of each frame the engine received, checking that it is a
    // bare REMOTE_SHELL_MESSAGE.
    static std::vector<std::string> envelopes(const framed_peer_t& peer) {
        std::vector<std::string> result;
        for (const auto& payload : peer.payloads) {
            se::ClientMessage frame;
            EXPECT_TRUE(frame.ParseFromString(payload));
            EXPECT_EQ(frame.tag(), se::ClientMessage::REMOTE_SHELL_MESSAGE);
            EXPECT_FALSE(frame.has_serial() || frame.has_priority() || frame.has_scan_file_request());
            result.push_back(frame.shell_message().ShortDebugString());
        }
        return result;
    }
    static std::string engine_frame(const std::string& text) {
        se::ServerMessage frame;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &frame)) << text;
        return frame.SerializeAsString();
    }

    boost::asio::io_context io;
    provider_t provider;
    no_services_t services;
    no_info_t info;
    log_capture_t log;
    std::vector<std::string> done;
    std::shared_ptr<wait_script_t> idle = std::make_shared<wait_script_t>();
    std::unique_ptr<tn::se::se_t> client = make_client();
};

const std::string start_text = "start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } "
                               "supported_callbacks { } }";

TEST_F(se_client_test, one_connection_carries_every_session) {
    const auto s0 = start();
    const auto s1 = start();
    start();
    ASSERT_EQ(provider.requests.size(), 1u);
    framed_peer_t engine(io);
    call_version(s1, "version");
    connect(engine);
    engine.run_until_received(4);
    EXPECT_EQ(envelopes(engine), (std::vector<std::string>{"session_id: 0 " + start_text, "session_id: 1 " + start_text,
                                                           "session_id: 1 call { get_engine_version { } }",
                                                           "session_id: 2 " + start_text}));
    engine.send_payload(
        engine_frame("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 1 call_result { return_value: 5 } }"));
    engine.run_until([&] { return !done.empty(); });
    EXPECT_EQ(done, (std::vector<std::string>{"version: none 5"}));
    client->close_session(s0);
    engine.run_until_received(5);
    EXPECT_EQ(envelopes(engine).back(), "session_id: 0 alarm { }");
    EXPECT_TRUE(provider.requests.empty());
}

// Whatever breaks the conversation drops the connection and fails every live session with
// its error; the next session asks for a new connection.
TEST_F(se_client_test, failures_drop_the_connection_and_fail_the_sessions) {
    struct case_t {
        const char* name;
        std::string frame;  // empty: the connection request fails instead
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"unexpected tag", engine_frame("tag: SCAN_FILE_RESULT serial: 1"), "Unexpected message tag: 2"},
        {"no envelope", engine_frame("tag: REMOTE_ENGINE_MESSAGE"), "Unexpected message"},
        {"garbage", "abc", "se.ServerMessage: invalid message format"},
        {"protocol error of the engine part",
         engine_frame("tag: REMOTE_ENGINE_MESSAGE engine_message { session_id: 0 callback { get_hdd_num { } } }"),
         "Unexpected callback: get_hdd_num { }"},
        {"no connection", "", "BrannD said no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        done.clear();
        log.clear();
        const auto s = start();
        call_version(s, "pending");
        ASSERT_EQ(provider.requests.size(), 1u);
        framed_peer_t engine(io);
        if (c.frame.empty()) {
            auto request = std::move(provider.requests.front());
            provider.requests.clear();
            request(std::make_exception_ptr(std::runtime_error(c.error)), nullptr);
        } else {
            connect(engine);
            engine.run_until_received(2);
            engine.send_payload(c.frame);
            engine.run_until([&] { return engine.end_of_file; });
            EXPECT_TRUE(log.has("4 ScanEngine: " + c.error)) << log.dump();
        }
        engine.run_until([&] { return !done.empty(); });
        EXPECT_EQ(done, (std::vector<std::string>{"pending: " + c.error + " 0"}));
        client->close_session(s);
        // Ids start at 0 again, on a new connection.
        EXPECT_EQ(start()->first, 0u);
        EXPECT_EQ(provider.requests.size(), 1u);
        provider.requests.clear();
        client = make_client();
    }
}

// The idle timer waits the time limit from the moment the last active session ends; a session
// that becomes active meanwhile ends the wait and keeps the connection.
TEST_F(se_client_test, the_connection_closes_once_idle_for_the_time_limit) {
    auto s = start();
    framed_peer_t engine(io);
    connect(engine);
    engine.run_until_received(1);
    EXPECT_FALSE(idle->armed());  // busy
    client->close_session(s);
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->duration, idle_time_limit);
    s = start();
    EXPECT_FALSE(idle->armed());
    engine.run_until_received(3);  // the alarm of the first session, the start of the second
    engine.run_for(20ms);
    EXPECT_FALSE(engine.end_of_file);
    EXPECT_TRUE(provider.requests.empty());

    client->close_session(s);
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->arms, 2);
    EXPECT_EQ(idle->duration, idle_time_limit);
    idle->fire();
    engine.run_until([&] { return engine.end_of_file; });
    EXPECT_TRUE(log.has("0 ScanEngine: idle state detected; disconnecting")) << log.dump();
    EXPECT_FALSE(idle->armed());
    start();
    EXPECT_EQ(provider.requests.size(), 1u);
}

// A connection that arrives when its sessions are already gone starts the idle time limit.
TEST_F(se_client_test, a_connection_made_while_idle_is_closed_after_the_limit) {
    client->close_session(start());
    const int arms = idle->arms;
    framed_peer_t engine(io);
    connect(engine);
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->arms, arms + 1);  // a full limit from the connection's arrival
    EXPECT_EQ(idle->duration, idle_time_limit);
    idle->fire();
    engine.run_until([&] { return engine.end_of_file; });
}

// An idle wait that fails other than by a cancel throws its error out of the event loop; the
// connection stays, no wait follows, and the next session goes over the same connection.
TEST_F(se_client_test, a_failed_idle_wait_stops_the_event_loop) {
    for (const auto& row : failed_waits("ScanEngine: idle timer")) {
        SCOPED_TRACE(row.name);
        client = make_client();
        provider.requests.clear();
        log.clear();
        framed_peer_t engine(io);
        client->close_session(start());
        connect(engine);
        ASSERT_TRUE(idle->armed());
        const int arms = idle->arms;
        boost::asio::post(io, [&] { idle->fire(row.error); });
        EXPECT_EQ(escaped_from_loop([&] { engine.run_for(20ms); }), row.escaped);
        engine.run_for(20ms);
        EXPECT_FALSE(engine.end_of_file);
        EXPECT_FALSE(log.has("0 ScanEngine: idle state detected; disconnecting")) << log.dump();
        EXPECT_EQ(idle->arms, arms);
        EXPECT_FALSE(idle->armed());
        start();  // ids go on from the closed session's: nothing was dropped
        engine.run_until_received(1);
        EXPECT_EQ(envelopes(engine), std::vector<std::string>{"session_id: 1 " + start_text});
        EXPECT_TRUE(provider.requests.empty());
        client.reset();
        engine.run_until([&] { return engine.end_of_file; });
    }
}

}  // namespace
