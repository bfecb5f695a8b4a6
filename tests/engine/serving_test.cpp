// The serving side of the engine channel: downstream clients played by the test over socket
// pairs (with their own framing), their sessions run on the local scanning engine's client
// over the scanning-engine stand-in, a real process; aux sessions kept in temporary files.
#include "support/local_engine_doubles.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scan_engine_standin.hpp"
#include "support/temp_dir.hpp"
#include "tn/channel/engine/aux_file.hpp"
#include "tn/channel/engine/aux_write_run.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/io/descriptor_reserve.hpp"
#include "tn/se/se.hpp"

#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

using namespace std::chrono_literals;
namespace engine = tn::channel::engine;

const std::string aux_id("\x01\x00\x00\x00\x00\x00\x00\x00", 8);

class serving_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(aux_dir);
        clients.client_gone.connect([this] { ++gone; });
    }

    framed_peer_t& add_client(const std::string& name) {
        peers.push_back(std::make_unique<framed_peer_t>(io));
        clients.add_client(peers.back()->stream(), "ENGINE channel client " + name);
        return *peers.back();
    }
    static void send(framed_peer_t& peer, const std::string& text) {
        engine::ClientMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        peer.send(message);
    }
    // The n-th message the client received, as text; empty, with a failure, when it did not come.
    static std::string received(framed_peer_t& peer, std::size_t n) {
        peer.run_until_received(n);
        if (peer.payloads.size() < n) {
            ADD_FAILURE() << "message " << n << " did not come, " << peer.payloads.size() << " did";
            return "";
        }
        engine::UplinkMessage message;
        EXPECT_TRUE(message.ParseFromString(peer.payloads[n - 1]));
        return message.ShortDebugString();
    }
    // What the client received after its first `before` messages up to the answer of a
    // subscription it asks for now, that answer left out. The channel handles a client's
    // messages in order and answers a subscription at once, so this is all that the messages
    // sent before brought, without waiting for a message that may not come.
    static std::vector<std::string> received_before_a_subscription(framed_peer_t& peer, std::size_t before) {
        send(peer, "subscribe { }");
        const std::string subscribed = "info { orl_station_id: \"station-1\" }";
        std::vector<std::string> texts;
        for (std::size_t n = before + 1;; ++n) {
            const auto text = received(peer, n);
            if (text == subscribed || text.empty()) {
                return texts;
            }
            texts.push_back(text);
        }
    }
    bool logged(const std::string& text) const { return log.contains(text); }
    std::vector<std::string> aux_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(aux_dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    temp_dir_t dir;
    std::string aux_dir = (dir.path() / "aux").string();
    // The third sparse-file scan of each test is aborted by the engine with its report.
    scan_engine_standin_t standin{(dir.path() / "se.sock").string(), {"--fault", "alarm-mid-scan@3"}};
    boost::asio::io_context io;
    connector_t connector{io, (dir.path() / "se.sock").string()};
    tn::se::se_t local{io, connector};
    info_t info;
    engine::clients_t clients{local, aux_dir, &info};
    std::vector<std::unique_ptr<framed_peer_t>> peers;
    log_capture_t log;
    int gone = 0;
};

std::string start(const std::string& id, const std::string& extra = "") {
    return "engine { session_id: " + id +
           " start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } " + extra + " } }";
}

TEST_F(serving_test, two_clients_both_use_session_0) {
    auto& a = add_client("A");
    auto& b = add_client("B");
    for (auto* peer : {&a, &b}) {
        send(*peer, start("0"));
        send(*peer, "engine { session_id: 0 call { get_engine_version { } } }");
    }
    EXPECT_EQ(received(a, 1), "engine { session_id: 0 call_result { return_value: 1100 } }");
    EXPECT_EQ(received(b, 1), "engine { session_id: 0 call_result { return_value: 1100 } }");
    EXPECT_TRUE(logged("ENGINE channel client A: session 0 started by client"));
    EXPECT_TRUE(logged("ENGINE channel client B: session 0: call get_engine_version"));
}

TEST_F(serving_test, a_duplicate_start_ends_that_client_only) {
    auto& a = add_client("A");
    auto& b = add_client("B");
    send(a, start("5"));
    send(b, start("5"));
    send(a, start("5"));
    a.run_until([&] { return a.end_of_file; });
    EXPECT_TRUE(logged("ENGINE channel client A: Session 5 is already running"));
    EXPECT_EQ(gone, 1);
    send(b, "engine { session_id: 5 call { get_api_version { } } }");
    EXPECT_EQ(received(b, 1), "engine { session_id: 5 call_result { return_value: 7 } }");
}

// A sparse scan: the engine's region_fault goes up to the client, whose data goes into the
// aux file and whose answer goes down; the marker in the data is found.
TEST_F(serving_test, sparse_scan_pulls_the_data_through_the_client) {
    auto& a = add_client("A");
    std::string content(20000, 'x');
    content.replace(15000, 17, "TARND-TEST-MARKER");
    send(a, "aux { id: \"\\001\\000\\000\\000\\000\\000\\000\\000\" start_session { file_size: 20000 } }");
    send(a, start("1", "supported_callbacks { region_fault: true }"));
    send(a, "engine { session_id: 1 call { scan_sparse_file { id: \"\\001\\000\\000\\000\\000\\000\\000\\000\" "
            "orig_path: \"/home/f\" inode_info { size: 20000 timestamp: 0 attributes: 0 } } } }");
    EXPECT_EQ(received(a, 1),
              "engine { session_id: 1 callback { region_fault { missed_region { offset: 0 size: 20000 } } } }");
    engine::ClientMessage data;
    data.mutable_aux()->set_id(aux_id);
    data.mutable_aux()->mutable_data()->set_offset(0);
    data.mutable_aux()->mutable_data()->set_buf(content);
    a.send(data);
    send(a, "engine { session_id: 1 callback_result { region_fault { swapped_in_region { offset: 0 size: 20000 } } "
            "return_value: 0 } }");
    const auto result = received(a, 2);
    EXPECT_NE(result.find("call_result { scan_sparse_file { scan_report { object: \"/home/f\""), std::string::npos)
        << result;
    EXPECT_NE(result.find("name: \"Test.Marker\""), std::string::npos) << result;
    EXPECT_NE(result.find("return_value: 1 }"), std::string::npos) << result;
    EXPECT_EQ(aux_files().size(), 1u);
    EXPECT_TRUE(logged("ENGINE channel client A: New aux session 0100000000000000 -> " + aux_dir + "/tmp-"));

    // A result of another kind for the outstanding callback ends the client; its files go.
    send(a, "engine { session_id: 1 call { scan_sparse_file { id: \"\\001\\000\\000\\000\\000\\000\\000\\000\" "
            "orig_path: \"/home/f\" inode_info { size: 30000 timestamp: 0 attributes: 0 } } } }");
    EXPECT_NE(received(a, 3).find("region_fault"), std::string::npos);
    send(a, "engine { session_id: 1 callback_result { read_file { buf: \"\" } return_value: 0 } }");
    a.run_until([&] { return a.end_of_file; });
    EXPECT_TRUE(logged("ENGINE channel client A: Unexpected callback result"));
    EXPECT_TRUE(aux_files().empty());
    EXPECT_EQ(gone, 1);
}

// Nested callbacks: during the callback C1 of a call, the client's nested call brings the
// callback C2; the client's next answer goes to C2 and the one after it to C1.
TEST_F(serving_test, nested_callbacks_are_answered_innermost_first) {
    auto& a = add_client("A");
    send(a, "aux { id: \"\\001\" start_session { file_size: 100 } }");
    send(a, start("3", "supported_callbacks { open_file: true read_file: true close_file: true region_fault: true }"));
    send(a,
         "engine { session_id: 3 call { scan_file { cure: false heuristic_analysis: true path: \"/c1\" size: 5 } } }");
    EXPECT_EQ(received(a, 1), "engine { session_id: 3 callback { open_file { file: \"/c1\" mode: 0 } } }");
    send(a, "engine { session_id: 3 call { scan_sparse_file { id: \"\\001\" orig_path: \"/c2\" "
            "inode_info { size: 100 timestamp: 0 attributes: 0 } } } }");
    EXPECT_EQ(received(a, 2),
              "engine { session_id: 3 callback { region_fault { missed_region { offset: 0 size: 100 } } } }");
    send(a, "engine { session_id: 3 callback_result { region_fault { swapped_in_region { offset: 0 size: 100 } } "
            "return_value: 0 } }");
    const auto nested = received(a, 3);
    EXPECT_EQ(nested.rfind("engine { session_id: 3 call_result { scan_sparse_file { scan_report { object: \"/c2\"", 0),
              0u)
        << nested;
    send(a, "engine { session_id: 3 callback_result { return_value: 7 } }");  // C1: the handle
    EXPECT_EQ(received(a, 4).rfind("engine { session_id: 3 callback { read_file { file: 7 size: ", 0), 0u);
    send(a, "engine { session_id: 3 callback_result { read_file { buf: \"..TARND-TEST-MARKER\" } return_value: 0 } }");
    EXPECT_EQ(received(a, 5), "engine { session_id: 3 callback { close_file { file: 7 } } }");
    send(a, "engine { session_id: 3 callback_result { return_value: 0 } }");
    EXPECT_EQ(received(a, 6), "engine { session_id: 3 call_result { return_value: 1 } }");
    EXPECT_EQ(gone, 0);
}

// Parted scans come up part by part; the engine's abort comes up as an alarm with the
// report and ends the client's session (not the client).
TEST_F(serving_test, parted_scans_and_an_engine_abort) {
    auto& a = add_client("A");
    std::string content(4000, 'x');
    content.replace(100, 17, "TARND-TEST-MARKER");
    send(a, "aux { id: \"\\001\" start_session { file_size: 4000 } }");
    engine::ClientMessage data;
    data.mutable_aux()->set_id("\x01");
    data.mutable_aux()->mutable_data()->set_offset(0);
    data.mutable_aux()->mutable_data()->set_buf(content);
    a.send(data);
    send(a, start("1"));
    const std::string file = "id: \"\\001\" orig_path: \"/p\" inode_info { size: 4000 timestamp: 0 attributes: 0 } "
                             "data_region { offset: 0 size: 4000 }";
    send(a, "engine { session_id: 1 call { scan_sparse_file_parted { " + file + " } } }");
    std::size_t n = 1;
    for (;; ++n) {
        const auto message = received(a, n);
        if (message.find("call_result {") != std::string::npos) {
            EXPECT_NE(message.find("scan_sparse_file_parted { parted_scan_report {"), std::string::npos) << message;
            break;
        }
        ASSERT_NE(message.find("call_result_part { parted_scan_report {"), std::string::npos) << message;
        EXPECT_NE(message.find("Test.Marker"), std::string::npos) << message;
    }
    EXPECT_GE(n, 2u);

    send(a, "engine { session_id: 1 call { scan_sparse_file { " + file + " } } }");
    EXPECT_NE(received(a, ++n).find("call_result { scan_sparse_file {"), std::string::npos);
    send(a, "engine { session_id: 1 call { scan_sparse_file { " + file + " } } }");
    const auto alarm = received(a, ++n);
    EXPECT_EQ(alarm.rfind("engine { session_id: 1 alarm { scan_report { object: \"/p\"", 0), 0u) << alarm;
    EXPECT_TRUE(
        logged("ENGINE channel client A: aborting session 1 due to remote engine error: Session aborted by server"));
    send(a, "engine { session_id: 1 call { get_engine_version { } } }");
    a.run_until([&] { return logged("ignoring call for session 1: session is not open"); });
    EXPECT_EQ(gone, 0);
    clients.clear();
    EXPECT_EQ(gone, 1);
    EXPECT_TRUE(aux_files().empty());
}

TEST_F(serving_test, receipt_refusals_end_the_client_with_their_text) {
    struct case_t {
        const char* name;
        std::string frame;  // a raw payload, sent after the start of session 2 when asked
        std::string text;
        bool after_start = false;
    };
    const auto payload = [](const std::string& text) {
        engine::ClientMessage message;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        return message.SerializeAsString();
    };
    const std::vector<case_t> cases = {
        {"garbage", "abc", "tn.channel.engine.ClientMessage: invalid message format"},
        {"no kind", "", "Unexpected message"},
        {"engine without kind", payload("engine { session_id: 3 }"), "Unexpected engine message"},
        {"aux without kind", payload("aux { id: \"x\" }"), "Unexpected aux message"},
        {"call of no kind", payload("engine { session_id: 2 call { } }"), "Unsupported call: ", true},
        {"aux id not open",
         payload("engine { session_id: 2 call { scan_sparse_file { id: \"\\000\\001\" orig_path: \"/f\" "
                 "inode_info { size: 1 timestamp: 0 attributes: 0 } } } }"),
         "Aux session 0001 is not open", true},
    };
    auto& witness = add_client("W");
    int expected_gone = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& peer = add_client(c.name);
        if (c.after_start) {
            peer.send_payload(payload(start("2")));
        }
        peer.send_payload(c.frame);
        peer.run_until([&] { return peer.end_of_file; });
        EXPECT_TRUE(logged(std::string("ENGINE channel client ") + c.name + ": " + c.text));
        EXPECT_EQ(gone, ++expected_gone);
    }
    send(witness, start("0"));
    send(witness, "engine { session_id: 0 call { get_engine_version { } } }");
    EXPECT_EQ(received(witness, 1), "engine { session_id: 0 call_result { return_value: 1100 } }");
}

TEST_F(serving_test, subscriptions_send_the_engine_information) {
    auto& a = add_client("A");
    send(a, "subscribe { }");
    EXPECT_EQ(received(a, 1), "info { orl_station_id: \"station-1\" }");
    send(a, "subscribe { }");
    EXPECT_EQ(received(a, 2), "info { orl_station_id: \"station-1\" }");
    a.run_for(20ms);
    vl::SEAppInfo se_info;
    se_info.set_core_engine_version("11.1");
    info.se_info(se_info);
    EXPECT_EQ(received(a, 3), "info { se_info { core_engine_version: \"11.1\" } }");
    send(a, "unsubscribe { }");
    a.run_for(20ms);
    info.station_id("station-2");
    a.run_for(20ms);
    EXPECT_EQ(a.payloads.size(), 3u);
}

// An announced size the file system cannot hold fails that aux session alone.
TEST_F(serving_test, an_aux_file_that_cannot_be_made_is_alarmed) {
    auto& a = add_client("A");
    send(a, "aux { id: \"\\001\" start_session { file_size: 18446744073709551615 } }");
    EXPECT_EQ(received(a, 1), "aux { id: \"\\001\" alarm { what: \"Internal server error\" } }");
    EXPECT_TRUE(logged("ENGINE channel client A: Cannot create aux session: ftruncate"));
    EXPECT_TRUE(aux_files().empty());
    send(a, "aux { id: \"\\002\" start_session { file_size: 5 } }");
    send(a, "aux { id: \"\\002\" alarm { } }");
    a.run_until([&] { return logged("Aux session 02 terminated by client"); });
    EXPECT_TRUE(aux_files().empty());
    EXPECT_EQ(gone, 0);
}

// Sessions beyond a channel's share or the node's are refused with their own alarm; the
// channel lives on, and an ended session frees its place.
TEST_F(serving_test, sessions_beyond_the_limits_are_refused_with_their_alarm) {
    engine::serving_limits_t limits;
    limits.engine_sessions_per_channel = 2;
    limits.engine_sessions = 3;
    limits.aux_sessions_per_channel = 2;
    limits.aux_sessions = 3;
    engine::clients_t limited(local, aux_dir, &info, limits);
    limited.client_gone.connect([this] { ++gone; });
    const auto add = [&](const std::string& name) -> framed_peer_t& {
        peers.push_back(std::make_unique<framed_peer_t>(io));
        limited.add_client(peers.back()->stream(), "ENGINE channel client " + name);
        return *peers.back();
    };
    auto& a = add("A");
    auto& b = add("B");
    const auto aux_start = [](const std::string& id) {
        return "aux { id: \"\\00" + id + "\" start_session { file_size: 10 } }";
    };
    struct case_t {
        framed_peer_t* peer;
        std::string message;
        std::string answer;  // empty: accepted, nothing sent
    };
    const std::vector<case_t> cases = {
        {&a, start("0"), ""},
        {&a, start("1"), ""},
        {&a, start("2"), "engine { session_id: 2 alarm { } }"},  // the channel's share
        {&b, start("0"), ""},
        {&b, start("1"), "engine { session_id: 1 alarm { } }"},  // the node's
        {&a, aux_start("1"), ""},
        {&a, aux_start("2"), ""},
        {&a, aux_start("3"), "aux { id: \"\\003\" alarm { what: \"Too many aux sessions\" } }"},
        {&b, aux_start("1"), ""},
        {&b, aux_start("2"), "aux { id: \"\\002\" alarm { what: \"Too many aux sessions\" } }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto before = c.peer->payloads.size();
        send(*c.peer, c.message);
        // What follows rests on the sessions of the table: the first difference ends the test.
        ASSERT_EQ(received_before_a_subscription(*c.peer, before),
                  c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer});
    }
    ASSERT_EQ(limited.engine_sessions(), 3u);
    ASSERT_EQ(limited.aux_sessions(), 3u);
    EXPECT_EQ(aux_files().size(), 3u);
    EXPECT_TRUE(logged("ENGINE channel client A: refusing session 2: the channel's sessions are at their limit"));
    EXPECT_TRUE(
        logged("ENGINE channel client A: refusing aux session 03: the channel's aux sessions are at their limit"));

    // The refused ids are not open; the channels still serve; an ended session frees a place.
    send(a, "engine { session_id: 2 call { get_api_version { } } }");
    send(a, "engine { session_id: 1 call { get_api_version { } } }");
    EXPECT_EQ(received(a, a.payloads.size() + 1), "engine { session_id: 1 call_result { return_value: 7 } }");
    send(a, "engine { session_id: 0 alarm { } }");
    send(b, "engine { session_id: 1 start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } } }");
    send(b, "engine { session_id: 1 call { get_api_version { } } }");
    EXPECT_EQ(received(b, b.payloads.size() + 1), "engine { session_id: 1 call_result { return_value: 7 } }");
    send(a, "aux { id: \"\\001\" alarm { } }");
    const auto before = b.payloads.size();
    send(b, aux_start("2"));
    EXPECT_EQ(received_before_a_subscription(b, before), std::vector<std::string>{});
    EXPECT_EQ(gone, 0);

    // An id longer than any uplink's is no aux session of this node: the channel ends.
    engine::ClientMessage long_id;
    long_id.mutable_aux()->set_id(std::string(65, 'i'));
    long_id.mutable_aux()->mutable_start_session()->set_file_size(1);
    auto& c = add("C");
    c.send(long_id);
    c.run_until([&] { return c.end_of_file; });
    EXPECT_TRUE(logged("ENGINE channel client C: Aux session id of 65 bytes"));
    EXPECT_EQ(gone, 1);

    // Ending a channel gives back all it held.
    a.close();
    a.run_until([&] { return gone == 2; });
    EXPECT_EQ(limited.engine_sessions(), 2u);
    EXPECT_EQ(limited.aux_sessions(), 2u);
    EXPECT_EQ(aux_files().size(), 2u);
}

// Peers' aux files leave the node a reserve of its descriptor limit: under a limit of the test
// process's own, aux sessions past the reserve are refused with their alarm before a file is
// made for them, and the channel serves on.
TEST_F(serving_test, aux_sessions_leave_the_descriptor_reserve) {
    auto& a = add_client("A");
    constexpr int asked = 60;
    std::vector<std::string> answers;
    std::size_t open_at_most = 0;
    std::uint64_t limit = 0;
    {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const auto open_before = static_cast<std::uint64_t>(
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
        limit = open_before + 40;
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        struct restore_t {
            rlimit saved;
            ~restore_t() { ::setrlimit(RLIMIT_NOFILE, &saved); }
        } restore{saved};
        for (int id = 1; id <= asked; ++id) {
            engine::ClientMessage message;
            message.mutable_aux()->set_id(std::string(1, static_cast<char>(id)));
            message.mutable_aux()->mutable_start_session()->set_file_size(10);
            a.send(message);
        }
        answers = received_before_a_subscription(a, 0);
        open_at_most = static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
    }
    const auto made = aux_files().size();
    EXPECT_GT(made, 0u);
    EXPECT_EQ(made + answers.size(), static_cast<std::size_t>(asked)) << "each start either made a file or was refused";
    // The directory listing above took one descriptor of its own.
    EXPECT_LE(open_at_most - 1, limit - limit / tn::io::descriptor_reserve_divisor);
    for (const auto& answer : answers) {
        EXPECT_NE(answer.find("alarm { what: \"Internal server error\" }"), std::string::npos) << answer;
    }
    EXPECT_TRUE(logged("ENGINE channel client A: Cannot create aux session: aux file: Too many open files"));
    send(a, start("0"));
    send(a, "engine { session_id: 0 call { get_api_version { } } }");
    EXPECT_EQ(received(a, a.payloads.size() + 1), "engine { session_id: 0 call_result { return_value: 7 } }");
    EXPECT_EQ(gone, 0);
}

// The free-space floor: a share of the file system, at most a fixed amount; a write may not
// bring the free space below it.
TEST(temp_space_floor, a_write_must_leave_the_floor_free) {
    const std::uint64_t gib = std::uint64_t(1) << 30;
    const std::uint64_t mib = std::uint64_t(1) << 20;
    struct case_t {
        const char* name;
        engine::temp_space_floor_t floor;
        std::uint64_t length, available, total;
        bool allowed;
    };
    const std::vector<case_t> cases = {
        {"small disk: 5 % rules", {}, 1024, 20 * mib + 1024, 400 * mib, true},
        {"small disk: one byte too many", {}, 1025, 20 * mib + 1024, 400 * mib, false},
        {"large disk: at most 1 GiB", {}, 1024, gib + 1024, 100 * gib, true},
        {"large disk: below 1 GiB", {}, 1024, gib + 1023, 100 * gib, false},
        {"nothing free", {}, 1, 0, 100 * gib, false},
        {"longer than what is free", {0, 0}, 10, 9, 100, false},
        {"no floor", {0, 0}, 10, 10, 100, true},
        {"huge file system: no overflow", {}, 1, std::uint64_t(-1), std::uint64_t(-1), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.floor.allows(c.length, c.available, c.total), c.allowed) << c.name;
    }
    EXPECT_EQ(engine::temp_space_floor_t().floor(100 * gib), gib);
    EXPECT_EQ(engine::temp_space_floor_t().floor(400 * mib), 20 * mib);
}

// On a small file system of the test's own, an aux file is filled up to the floor and no
// further; its blocks free again once it is gone.
TEST(temp_space_floor, aux_writes_stop_at_the_floor_of_the_file_system) {
    temp_dir_t dir;
    const std::string mount_point = (dir.path() / "small").string();
    std::filesystem::create_directory(mount_point);
    if (::mount("tarnd-test", mount_point.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    struct unmount_t {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    const std::string piece(1024, 'p');
    std::uint64_t written = 0;
    {
        engine::aux_file_t file(mount_point, std::uint64_t(1) << 40, {75, 6 << 20});  // 1 TiB announced
        try {
            for (; written < (16 << 20); written += piece.size()) {
                file.write(piece.data(), piece.size(), written);
            }
            ADD_FAILURE() << "no write was refused";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code().value(), ENOSPC);
            EXPECT_EQ(std::string(error.what()).rfind("free space floor: No space left on device", 0), 0u);
        }
        // About 2 MiB fitted above the 6 MiB floor of the 8 MiB file system.
        EXPECT_GT(written, std::uint64_t(1) << 20);
        EXPECT_LE(written, std::uint64_t(2) << 20);
    }
    engine::aux_file_t again(mount_point, 1024, {75, 6 << 20});
    EXPECT_NO_THROW(again.write(piece.data(), piece.size(), 0));
}

// A gathered run is held to the floor as one write of its whole length: a run that would go
// below the floor writes nothing, though each of its pieces alone would fit above it.
TEST(temp_space_floor, a_gathered_write_is_checked_for_its_whole_length) {
    temp_dir_t dir;
    const std::string mount_point = (dir.path() / "small").string();
    std::filesystem::create_directory(mount_point);
    if (::mount("tarnd-test", mount_point.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    struct unmount_t {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(mount_point.c_str(), &figures), 0);
    const std::uint64_t available = std::uint64_t(figures.f_bavail) * figures.f_frsize;
    // The floor leaves 32 KiB to write; a full run is 64 KiB.
    constexpr std::uint64_t room = 32 << 10;
    static_assert(engine::aux_write_run_t::max_bytes > room);
    engine::aux_file_t file(mount_point, 1 << 20, {100, available - room});
    const auto blocks = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(file.path().c_str(), &status), 0);
        return status.st_blocks;
    };
    const std::string piece(1024, 'g');
    engine::aux_write_run_t run;
    const auto gather = [&](std::uint64_t from, std::uint64_t bytes) {
        for (std::uint64_t offset = from; offset < from + bytes; offset += piece.size()) {
            ASSERT_TRUE(run.takes(file, offset, piece.size()));
            run.add(file, "id", offset, piece.data(), piece.size());
        }
    };
    gather(0, engine::aux_write_run_t::max_bytes);
    ASSERT_TRUE(run.full());
    try {
        run.flush();
        ADD_FAILURE() << "a run of " << engine::aux_write_run_t::max_bytes << " bytes went below the floor";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC);
    }
    EXPECT_TRUE(run.empty());
    EXPECT_EQ(blocks(), 0) << "nothing of the refused run was written";

    gather(0, room / 2);
    EXPECT_NO_THROW(run.flush());
    EXPECT_GT(blocks(), 0);
}

// Writes never leave the announced size, whatever the offset; the file is sparse.
TEST(aux_file, writes_stay_inside_the_announced_size) {
    temp_dir_t dir;
    struct case_t {
        std::uint64_t offset;
        std::string data;
    };
    const std::vector<case_t> cases = {
        {6, "ABCDEFGH"},                   // 4 bytes kept
        {10, "xyz"},                       // at the end: dropped
        {0xFFFFFFFFFFFFFFFFull, "wrap"},   // would wrap: dropped
        {0xFFFFFFFFFFFFFFFEull - 1, "w"},  // far past the end: dropped
        {0, "01"},
    };
    std::string path;
    {
        engine::aux_file_t file(dir.path().string(), 10);
        path = file.path();
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("tmp-", 0), 0u);
        for (const auto& c : cases) {
            file.write(c.data.data(), c.data.size(), c.offset);
        }
        std::ifstream in(path, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, std::string("01\0\0\0\0ABCD", 10));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    engine::aux_file_t large(dir.path().string(), 64 << 20);
    large.write("z", 1, (64 << 20) - 1);
    struct stat status {};
    ASSERT_EQ(::stat(large.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 64 << 20);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);  // sparse: what was written, not the announced size
}

}  // namespace

// Pieces join a run only where they continue it in the same file and fit; a run is written in
// one piece, and what falls past the announced size is dropped.
TEST(aux_write_run, gathers_contiguous_pieces_of_one_file) {
    temp_dir_t dir;
    engine::aux_file_t first(dir.path().string(), 100);
    engine::aux_file_t second(dir.path().string(), 100);
    constexpr std::size_t max = engine::aux_write_run_t::max_bytes;
    struct case_t {
        const char* what;
        engine::aux_file_t& file;
        std::uint64_t offset;
        std::size_t length;
        bool taken;
    };
    engine::aux_write_run_t run;
    // clang-format off
    const std::vector<case_t> cases = {
        {"larger than a run, into an empty one", first, 0, max + 1, false},
        {"the first piece", first, 10, 5, true},
        {"continues it", first, 15, 5, true},
        {"a gap", first, 21, 5, false},
        {"overlaps", first, 18, 5, false},
        {"another file", second, 20, 5, false},
        {"continues it past the size", first, 20, 200, true},
        {"would overrun the run", first, 100, max, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run.takes(c.file, c.offset, c.length), c.taken);
        if (c.taken) {
            const std::string bytes(c.length, static_cast<char>('a' + c.offset % 26));
            run.add(c.file, "id", c.offset, bytes.data(), bytes.size());
        }
    }
    EXPECT_TRUE(run.holds(first));
    EXPECT_EQ(run.id(), "id");
    run.flush();
    EXPECT_TRUE(run.empty());
    std::ifstream in(first.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(10, '\0') + std::string(5, 'k') + std::string(5, 'p') + std::string(80, 'u'));

    // What falls past the size is not held, and a dropped run writes nothing.
    const std::string bytes(max, 'z');
    ASSERT_TRUE(run.takes(second, 0, max));
    run.add(second, "other", 0, bytes.data(), bytes.size());
    EXPECT_FALSE(run.full()) << "only the file's 100 bytes are held";
    run.drop();
    EXPECT_TRUE(run.empty());
    std::ifstream again(second.path(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
              std::string(100, '\0'));

    // A piece wholly past the size leaves an empty run empty.
    ASSERT_TRUE(run.takes(second, 150, 5));
    run.add(second, "other", 150, "12345", 5);
    EXPECT_TRUE(run.empty());
}
