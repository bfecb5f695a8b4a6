/*
 * Drives an uplink over a socket pair, with the test playing both the channel provider and the
 * node at the far end. Channel requests collect in a vector until a test answers one with a peer's
 * stream; frames the uplink sends are then compared as text, and messages or raw payloads go back
 * to it. Completions and infos are recorded as strings, so their order and number are checked
 * along with their content. Posted work advances while a peer runs the shared io_context, so a
 * check placed before such a run sees the state left by the direct calls alone.
 */
#include "tn/channel/engine/uplink.hpp"

#include "support/log_capture.hpp"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tn::channel::channel_provider_t;
using tn::channel::engine::uplink_t;
namespace engine = tn::channel::engine;

// A provider whose requests the test answers; it counts them in the fixture.
class scripted_provider_t : public channel_provider_t {
public:
    explicit scripted_provider_t(std::vector<callback_t>& requests) : requests_(requests) {}
    // The callback is stored and not run, so a request stays pending for as long as a test wants.
    void get_channel(callback_t callback) override { requests_.push_back(std::move(callback)); }

private:
    std::vector<callback_t>& requests_;
};

// The callback set is empty, which is why the engine's start frame is expected to hold an empty
// supported_callbacks.
class session_services_t : public tn::remote_engine::callbacks_t, public tn::remote_engine::scan_info_handler_t {
public:
    vl::SupportedCallbacks supported_callbacks() override { return {}; }
    void on_scan_info(vl::ScanFileInfo) override {}
};

// The complete info from which info_filter clears one field at a time.
vl::SEAppInfo full_se_info() {
    vl::SEAppInfo info;
    info.set_core_engine_version("7.1");
    info.set_core_fingerprint("fp");
    info.set_base_stamp(5);
    info.set_max_forks(2);
    info.set_api_version(3);
    auto* base = info.add_virus_base();
    base->set_path("base");
    base->set_virus_records(1);
    base->set_version(1);
    base->set_timestamp(1);
    base->set_md5("m");
    // A load result of zero must not make the info incomplete: the "complete" row passes with it.
    base->set_load_result(0);
    base->set_order(1);
    base->set_type(2);
    base->set_sha1("s");
    return info;
}

class uplink_test : public ::testing::Test {
protected:
    // May be called again to replace the provider; the new one appends to the same vector, so a
    // test must empty it first to tell new requests from old.
    void install_provider() { uplink.set_provider(std::make_unique<scripted_provider_t>(requests)); }

    // Answers the oldest request with the near end of the peer's socket pair.
    void give_channel() {
        // A failed ASSERT returns from this helper alone, not from the calling test.
        ASSERT_FALSE(requests.empty());
        // The callback is moved out and its slot erased before the call, so a request made from
        // inside it would simply be appended. The null error means success.
        auto request = std::move(requests.front());
        requests.erase(requests.begin());
        request(nullptr, peer.stream());
    }

    // A piece queued on the session whose completion's outcome lands in `outcomes`.
    void queue(uplink_t::aux_handle_t session, std::uint64_t offset, const std::string& buf) {
        uplink.queue_data(session, offset, buf, [this, offset](std::exception_ptr error) {
            // The offset doubles as a label and success reads "none": a piece at offset 5 that was
            // sent gives "5: none".
            outcomes.push_back(std::to_string(offset) + ": " + error_text(error));
        });
    }

    // The received frames as text, from `from` on.
    std::vector<std::string> received(std::size_t from = 0) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < peer.payloads.size(); ++i) {
            engine::ClientMessage message;
            // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
            EXPECT_TRUE(message.ParseFromString(peer.payloads[i]));
            out.push_back(message.ShortDebugString());
        }
        return out;
    }

    void send_info(const engine::Info& info) {
        engine::UplinkMessage message;
        *message.mutable_info() = info;
        peer.send(message);
    }

    void send_alarm(const std::string& id, const std::optional<std::string>& what) {
        engine::UplinkMessage message;
        message.mutable_aux()->set_id(id);
        // The alarm is created even without a text, so a missing text and an empty one are
        // different messages, and both are still alarms.
        auto* alarm = message.mutable_aux()->mutable_alarm();
        if (what) {
            alarm->set_what(*what);
        }
        peer.send(message);
    }

    log_capture_t log;
    // Declared before the peer and the uplink, which are built on it, so it is destroyed after
    // them.
    boost::asio::io_context io;
    framed_peer_t peer{io};
    // Must stay above uplink: the provider owned there refers to this vector, and members are
    // destroyed in reverse order.
    std::vector<channel_provider_t::callback_t> requests;
    uplink_t uplink{io};
    session_services_t services;
    std::vector<std::string> outcomes;
    std::vector<std::string> infos;
};

// The explicit length keeps the NUL bytes, at which a plain C string would end. Ids are eight
// bytes with the lowest first, so the second session differs in its first byte.
const std::string id0("\0\0\0\0\0\0\0\0", 8);
const std::string id1("\1\0\0\0\0\0\0\0", 8);

TEST_F(uplink_test, without_provider_everything_fails_from_a_posted_continuation) {
    auto session = uplink.open_aux_session(10);
    EXPECT_EQ(uplink_t::aux_id(session), id0);
    queue(session, 0, "abc");
    tn::remote_engine::session_handle_t engine_session(uplink, 8, 600, 0, &services, std::nullopt, &services);
    std::string call_outcome;
    uplink.call(engine_session.session(), vl::GetEngineVersion(),
                [&](std::exception_ptr error, std::uint32_t) { call_outcome = error_text(error); });
    // Neither completion may run inside the call that queued it; a caller could otherwise be
    // re-entered while still in queue_data.
    EXPECT_TRUE(outcomes.empty());
    peer.run_until([&] { return !outcomes.empty() && !call_outcome.empty(); });
    EXPECT_EQ(outcomes, std::vector<std::string>{"0: No uplink configured"});
    EXPECT_EQ(call_outcome, "No uplink configured");
    // Pieces queued on the aborted session fail too, posted.
    queue(session, 3, "d");
    // Still one entry right after queueing: a session that has already failed reports through the
    // loop as well, not inline.
    EXPECT_EQ(outcomes.size(), 1u);
    peer.run_until([&] { return outcomes.size() == 2; });
    EXPECT_EQ(outcomes[1], "3: No uplink configured");
    // An aborted session still has its handle, and closing it is still part of its use.
    uplink.close_aux_session(session);
}

TEST_F(uplink_test, one_channel_request_announces_aux_sessions_before_the_engine_sessions) {
    install_provider();
    auto first = uplink.open_aux_session(100);
    auto second = uplink.open_aux_session(200);
    EXPECT_EQ(uplink_t::aux_id(second), id1);
    queue(first, 0, "head");
    queue(second, 5, "tail");
    tn::remote_engine::session_handle_t engine_session(uplink, 8, 600, 0, &services, std::nullopt, &services);
    uplink.call(engine_session.session(), vl::GetEngineVersion(), [](std::exception_ptr, std::uint32_t) {});
    peer.run_for(std::chrono::milliseconds(20));
    // Two aux sessions and an engine call are all waiting by now, yet they share one request.
    ASSERT_EQ(requests.size(), 1u);
    give_channel();
    peer.run_until_received(6);
    // Frames are grouped by session, not by call order: both sessions were opened before any piece
    // was queued, but "head" goes out before the second session's start. The engine's start and
    // call come last.
    EXPECT_EQ(received(), (std::vector<std::string>{
                              R"(aux { id: "\000\000\000\000\000\000\000\000" start_session { file_size: 100 } })",
                              R"(aux { id: "\000\000\000\000\000\000\000\000" data { offset: 0 buf: "head" } })",
                              R"(aux { id: "\001\000\000\000\000\000\000\000" start_session { file_size: 200 } })",
                              R"(aux { id: "\001\000\000\000\000\000\000\000" data { offset: 5 buf: "tail" } })",
                              "engine { session_id: 0 start_session { environment { host_system: 8 shell_version: 600 "
                              "os_type: 0 } supported_callbacks { } } }",
                              "engine { session_id: 0 call { get_engine_version { } } }",
                          }));
    // Pieces held back while there was no channel complete without an error once it is there.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"0: none", "5: none"}));
    EXPECT_TRUE(requests.empty());

    // With the channel up pieces go at once; closing sends the empty alarm.
    queue(first, 4, "more");
    uplink.close_aux_session(first);
    peer.run_until_received(8);
    // Skips the six frames checked above. The piece queued just before the close still goes out
    // ahead of the alarm.
    EXPECT_EQ(received(6), (std::vector<std::string>{
                               R"(aux { id: "\000\000\000\000\000\000\000\000" data { offset: 4 buf: "more" } })",
                               R"(aux { id: "\000\000\000\000\000\000\000\000" alarm { } })",
                           }));
    uplink.close_aux_session(second);
}

TEST_F(uplink_test, uplink_alarms_abort_their_session) {
    install_provider();
    auto session = uplink.open_aux_session(1);
    // The request was made inside open_aux_session, as it is found here before the loop has run.
    // The channel then serves every row below.
    give_channel();
    peer.run_until_received(1);
    struct row_t {
        std::optional<std::string> what;
        std::string error;
    };
    // A missing text and an empty one give the same error; a non-empty one is appended after a
    // colon.
    const row_t rows[] = {
        {std::nullopt, "Session aborted by uplink"},
        {"", "Session aborted by uplink"},
        {"Internal server error", "Session aborted by uplink: Internal server error"},
    };
    std::uint64_t offset = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        outcomes.clear();
        session = uplink.open_aux_session(1);
        // The argument is computed before the wait, so this waits for exactly one more frame, the
        // new session's start, before the peer sends an alarm for it.
        peer.run_until_received(peer.payloads.size() + 1);
        send_alarm(uplink_t::aux_id(session), row.what);
        peer.run_for(std::chrono::milliseconds(20));
        // The alarm has been handled by now, so this shows that the session keeps the error for
        // pieces queued later. The offset rises to 1, 2 and 3, which ties each outcome to its row.
        queue(session, ++offset, "x");
        peer.run_until([&] { return !outcomes.empty(); });
        EXPECT_EQ(outcomes, std::vector<std::string>{std::to_string(offset) + ": " + row.error});
        // Closing a live session sends an empty alarm; here the peer ended the session itself, so
        // the frame count must not move.
        const auto sent = peer.payloads.size();
        uplink.close_aux_session(session);
        peer.run_for(std::chrono::milliseconds(20));
        EXPECT_EQ(peer.payloads.size(), sent) << "nothing more for an aborted session";
    }
    // An alarm for an id that was never opened is logged, with the id's bytes in hex, and dropped.
    send_alarm(std::string("\x42\0\0\0\0\0\0\0", 8), "gone");
    peer.run_until([&] {
        return log.has("0 ENGINE channel uplink: Ignoring alarm for session 4200000000000000: session is not open");
    });
}

TEST_F(uplink_test, channel_failures_fail_every_session) {
    struct row_t {
        std::string payload;
        std::string error;
    };
    engine::UplinkMessage aux_without_alarm;
    aux_without_alarm.mutable_aux()->set_id(id0);
    // Three ways to break the channel: an aux message with just an id, a lone field tag whose
    // length is cut off so that parsing fails, and an empty payload, which parses in protobuf but
    // has no kind set.
    const row_t rows[] = {
        {aux_without_alarm.SerializeAsString(), "Unexpected aux message"},
        {"\x0a", "tn.channel.engine.UplinkMessage: invalid message format"},
        {"", "Unexpected message"},
    };
    install_provider();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        // Each row needs its own peer, since its payload brings the channel down.
        framed_peer_t channel(io);
        outcomes.clear();
        infos.clear();
        log.clear();
        uplink.subscribe_info([this](const engine::Info& info) { infos.push_back(info.ShortDebugString()); });
        auto session = uplink.open_aux_session(1);
        // The subscription and the session share one request. Exactly one also shows that the
        // previous row left none behind.
        ASSERT_EQ(requests.size(), 1u);
        // The vector is emptied before the callback runs, so whatever is in it later is a new
        // request.
        std::exchange(requests, {}).front()(nullptr, channel.stream());
        // Two frames are due: the subscription and the session's start.
        channel.run_until_received(2);
        channel.send_payload(row.payload);
        // Waiting for the log line makes sure the failure is handled before the piece is queued;
        // the piece then gets the stored error, not one of its own.
        channel.run_until([&] { return log.has("4 ENGINE channel uplink: " + row.error); });
        queue(session, 0, "x");
        channel.run_until([&] { return !outcomes.empty(); });
        EXPECT_EQ(outcomes, std::vector<std::string>{"0: " + row.error});
        // The subscriber is told of the lost channel by one info with an empty station id.
        EXPECT_EQ(infos, std::vector<std::string>{R"(orl_station_id: "")"});
        EXPECT_TRUE(requests.empty()) << "no channel until one is needed";
        // The session and the subscription are dropped so that the next row starts with nothing
        // that needs a channel.
        uplink.close_aux_session(session);
        uplink.unsubscribe_info();
    }
}

TEST_F(uplink_test, info_filter) {
    install_provider();
    uplink.subscribe_info([this](const engine::Info& info) { infos.push_back(info.ShortDebugString()); });
    // A subscription alone is enough to request a channel, and it does so within the call.
    ASSERT_EQ(requests.size(), 1u);
    give_channel();
    peer.run_until_received(1);
    EXPECT_EQ(received(), std::vector<std::string>{"subscribe { }"});

    auto without_api = full_se_info();
    without_api.clear_api_version();
    auto base_without_sha1 = full_se_info();
    base_without_sha1.mutable_virus_base(0)->clear_sha1();
    // In a row, passed says whether the handler is called at all, and with_se_info whether the
    // engine part survives in what it gets.
    struct row_t {
        const char* what;
        std::optional<vl::SEAppInfo> se_info;
        std::optional<std::string> station;
        bool passed;
        bool with_se_info;
    };
    // An incomplete engine part is removed, and the info is dropped if nothing else is left:
    // without api_version but with a station id the handler gets the station id alone, and without
    // both it gets nothing. An empty station id, as in "both", still counts as set.
    const row_t rows[] = {
        {"complete", full_se_info(), std::nullopt, true, true},
        {"station id alone", std::nullopt, "station", true, false},
        {"both", full_se_info(), "", true, true},
        {"no api_version", without_api, std::nullopt, false, false},
        {"no api_version, station id", without_api, "station", true, false},
        {"virus base without sha1", base_without_sha1, std::nullopt, false, false},
        {"empty", std::nullopt, std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        infos.clear();
        engine::Info info;
        if (row.se_info) {
            *info.mutable_se_info() = *row.se_info;
        }
        if (row.station) {
            info.set_orl_station_id(*row.station);
        }
        send_info(info);
        // A dropped info leaves no event to wait for. Frames arrive in order, so once the marker
        // is here the info before it has been passed or dropped; the marker is then popped,
        // leaving one entry or none.
        engine::UplinkMessage marker;
        marker.mutable_info()->set_orl_station_id("marker");
        peer.send(marker);
        peer.run_until([&] { return !infos.empty() && infos.back() == R"(orl_station_id: "marker")"; });
        infos.pop_back();
        ASSERT_EQ(infos.size(), row.passed ? 1u : 0u);
        if (row.passed) {
            engine::Info passed;
            // The recorded text is parsed back so that the presence of each field can be checked,
            // not just its value.
            ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(infos[0], &passed));
            EXPECT_EQ(passed.has_se_info(), row.with_se_info);
            EXPECT_EQ(passed.has_orl_station_id(), row.station.has_value());
        }
    }

    uplink.unsubscribe_info();
    peer.run_until_received(2);
    // Skips the subscribe frame at index 0.
    EXPECT_EQ(received(1), std::vector<std::string>{"unsubscribe { }"});
    infos.clear();
    send_info([] {
        engine::Info info;
        info.set_orl_station_id("late");
        return info;
    }());
    // Nothing should happen, so there is no condition to wait for; a fixed time gives the late
    // info a chance to arrive.
    peer.run_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(infos.empty());
    EXPECT_FALSE(peer.end_of_file) << "the channel stays up";
}

TEST_F(uplink_test, set_provider_cancels_everything) {
    for (const bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "subscribed" : "not subscribed");
        framed_peer_t channel(io);
        install_provider();
        // Cleared after the install, because installing a provider can itself lead to a request,
        // as the subscribed pass shows below.
        requests.clear();
        outcomes.clear();
        infos.clear();
        if (subscribed) {
            uplink.subscribe_info([this](const engine::Info& info) { infos.push_back(info.ShortDebugString()); });
        }
        auto session = uplink.open_aux_session(1);
        tn::remote_engine::session_handle_t engine_session(uplink, 8, 600, 0, &services, std::nullopt, &services);
        std::string call_outcome;
        uplink.call(engine_session.session(), vl::GetEngineVersion(),
                    [&](std::exception_ptr error, std::uint32_t) { call_outcome = error_text(error); });
        channel.run_for(std::chrono::milliseconds(10));
        ASSERT_EQ(requests.size(), 1u);
        std::exchange(requests, {}).front()(nullptr, channel.stream());
        // Three frames are the aux start, the engine start and the call; a subscription adds a
        // fourth.
        channel.run_until_received(subscribed ? 4 : 3);

        // Replacing the provider gives up the working channel too: the wait below needs the peer
        // to see its end of file as well as both outcomes.
        install_provider();
        queue(session, 0, "x");
        channel.run_until([&] { return !outcomes.empty() && !call_outcome.empty() && channel.end_of_file; });
        EXPECT_EQ(outcomes, std::vector<std::string>{"0: Canceled"});
        EXPECT_EQ(call_outcome, "Canceled");
        // As with a failed channel, a subscriber gets the info with the empty station id; without
        // a subscription nothing is recorded.
        EXPECT_EQ(infos, subscribed ? std::vector<std::string>{R"(orl_station_id: "")"} : std::vector<std::string>{});
        // The subscription outlives the change and requests a channel from the new provider. The
        // canceled sessions do not, so the other pass has no request.
        EXPECT_EQ(requests.size(), subscribed ? 1u : 0u);
        uplink.close_aux_session(session);
        uplink.unsubscribe_info();
    }
}

// A provider replaced while the engine waits for its transport: the wait ends with
// "Canceled", and the next session gets a channel from the new provider.
TEST_F(uplink_test, set_provider_ends_the_engines_wait) {
    install_provider();
    // Declared outside the block because the completion writes to it by reference and the session
    // handle must be gone first.
    std::string first_outcome;
    {
        tn::remote_engine::session_handle_t engine_session(uplink, 8, 600, 0, &services, std::nullopt, &services);
        uplink.call(engine_session.session(), vl::GetEngineVersion(),
                    [&](std::exception_ptr error, std::uint32_t) { first_outcome = error_text(error); });
        peer.run_for(std::chrono::milliseconds(10));
        ASSERT_EQ(requests.size(), 1u);
        // The old request is dropped unanswered, so the call can't succeed through it and the
        // vector holds nothing from the old provider.
        requests.clear();
        install_provider();
        peer.run_until([&] { return !first_outcome.empty(); });
        EXPECT_EQ(first_outcome, "Canceled");
    }
    tn::remote_engine::session_handle_t engine_session(uplink, 8, 600, 0, &services, std::nullopt, &services);
    uplink.call(engine_session.session(), vl::GetEngineVersion(), [](std::exception_ptr, std::uint32_t) {});
    peer.run_for(std::chrono::milliseconds(10));
    // This request can come from the new provider alone, and it shows that the canceled wait does
    // not block later sessions.
    ASSERT_EQ(requests.size(), 1u);
    give_channel();
    peer.run_until_received(2);
    // Index 0 is the engine's start frame. The session is number 0 although another was canceled
    // before it; that one never had a channel.
    EXPECT_EQ(received(1), std::vector<std::string>{"engine { session_id: 0 call { get_engine_version { } } }"});
}

}  // namespace
