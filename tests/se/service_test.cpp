// The link to the local scanning engine as the daemon builds it: the socket path asked of
// BrannD (played by the test with its own framing) for every new connection, the connect to
// it, and the scanning-engine stand-in as the engine, a real process.
#include "brannd_tarnd_ipc.pb.h"
#include "support/brannd_peer.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/scan_engine_standin.hpp"
#include "support/temp_dir.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/service/se.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct no_services_t : tn::remote_engine::callbacks_t {
    vl::SupportedCallbacks supported_callbacks() override { return {}; }
};

struct no_info_t : tn::remote_engine::scan_info_handler_t {
    void on_scan_info(vl::ScanFileInfo) override {}
};

class se_service_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    framed_peer_t brannd{io};
    tie_owner_t tie_owner;
    tn::brannd::tie_t tie{&tie_owner, brannd.stream()};
    vl::TarnDConfig config;
    tn::service::se_t service{io, config, tie};
    no_services_t services;
    no_info_t info;
    temp_dir_t dir;
    std::vector<std::string> results;

    tn::remote_engine::engine_t::session_entry_t start_with_call(const std::string& name) {
        auto& engine = service.engine();
        const auto session = engine.start_session(8, 600, 0, &services, std::nullopt, &info);
        engine.call(session, vl::GetEngineVersion(), [this, name](std::exception_ptr error, std::uint32_t value) {
            results.push_back(name + ": " + error_text(error) + " " + std::to_string(value));
        });
        return session;
    }

    // Waits for the n-th request of BrannD, checks it asks for the scanning engine, answers it.
    void answer(std::size_t n, const std::function<void(vl::Brannd2TarnDMessage&)>& fill) {
        brannd.run_until_received(n);
        EXPECT_EQ(brannd.payloads.at(n - 1), std::string("\x08\x05\x28\x02", 4));  // GET_SE_REQUEST app 2
        vl::Brannd2TarnDMessage message;
        message.set_tag(vl::Brannd2TarnDMessage::GET_SE_RESPONSE);
        fill(message);
        brannd.send(message);
    }
    void answer_path(std::size_t n, const std::string& path) {
        answer(n, [&](vl::Brannd2TarnDMessage& message) { message.set_socket_path(path); });
    }
};

TEST_F(se_service_test, three_sessions_ask_brannd_once_and_run_on_the_engine) {
    const auto socket = (dir.path() / "se.sock").string();
    scan_engine_standin_t engine(socket);
    start_with_call("a");
    start_with_call("b");
    start_with_call("c");
    answer_path(1, socket);
    brannd.run_until([&] { return results.size() == 3; });
    EXPECT_EQ(results, (std::vector<std::string>{"a: none 1100", "b: none 1100", "c: none 1100"}));
    brannd.run_for(50ms);
    EXPECT_EQ(brannd.payloads.size(), 1u);
    EXPECT_TRUE(tie_owner.errors.empty());
}

// The reload sets engine_debug_ipc: while it is on and the log takes debug lines, every frame
// to the engine and from it is traced; otherwise none is. The rows switch it back and forth.
TEST_F(se_service_test, engine_debug_ipc_traces_the_frames_to_and_from_the_engine) {
    using level_t = tn::util::log_level_t;
    const auto socket = (dir.path() / "se.sock").string();
    scan_engine_standin_t engine(socket);
    struct row_t {
        bool debug_ipc;
        level_t threshold;
        bool traced;
    };
    const row_t rows[] = {
        {true, level_t::debug, true}, {false, level_t::debug, false}, {true, level_t::info, false},
        {true, level_t::debug, true}, {false, level_t::info, false},
    };
    std::size_t requests = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.debug_ipc ? "on" : "off") + " at level " +
                     std::to_string(static_cast<int>(row.threshold)));
        log_capture_t log;
        tn::util::log_threshold = static_cast<int>(row.threshold);
        config.set_engine_debug_ipc(row.debug_ipc);
        service.reload();
        results.clear();
        const auto session = start_with_call("a");
        brannd.run_until([&] {
            if (brannd.payloads.size() > requests) {  // a new connection asks for the path
                answer_path(++requests, socket);
            }
            return results.size() == 1;
        });
        EXPECT_EQ(results, (std::vector<std::string>{"a: none 1100"}));
        service.engine().close_session(session);
        const int sent = log.count(level_t::debug, "ScanEngine: <-- ");
        const int received = log.count(level_t::debug, "ScanEngine: --> REMOTE_ENGINE_MESSAGE ");
        if (row.traced) {
            EXPECT_GE(sent, 2) << log.dump();      // the session's start and the call
            EXPECT_GE(received, 1) << log.dump();  // the call's result
        } else {
            EXPECT_EQ(log.count("ScanEngine: <-- "), 0) << log.dump();
            EXPECT_EQ(log.count("ScanEngine: --> "), 0) << log.dump();
        }
    }
}

// Each failure to get a connection fails the waiting sessions alone: BrannD's link stays, and
// the next session asks BrannD for the path again.
TEST_F(se_service_test, failures_to_connect_go_to_the_waiting_sessions) {
    // 104 bytes, one more than a socket path may have here though the kernel would take it: a
    // listener waits there, and nothing may connect to it.
    std::string too_long = dir.path().string() + "/";
    too_long += std::string(104 - too_long.size(), 'p');
    boost::asio::local::stream_protocol::acceptor listener(io, boost::asio::local::stream_protocol::endpoint(too_long));
    listener.non_blocking(true);
    struct case_t {
        const char* name;
        std::function<void(std::size_t)> answer;
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"refusal",
         [&](std::size_t n) {
             answer(n, [](vl::Brannd2TarnDMessage& message) {
                 message.mutable_error()->set_code(vl::EC_NOT_READY);
                 message.mutable_error()->set_what("no engine");
             });
         },
         "no engine"},
        {"nothing at the path", [&](std::size_t n) { answer_path(n, (dir.path() / "none.sock").string()); },
         "Cannot connect to " + (dir.path() / "none.sock").string() + ": No such file or directory [system:2]"},
        {"path too long", [&](std::size_t n) { answer_path(n, too_long); },
         "Cannot connect to " + too_long + ": File name too long [system:36]"},
    };
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        const auto first = start_with_call("a");
        const auto second = start_with_call("b");
        c.answer(++requests);
        // A failure to connect is the waiting requests', not BrannD's link's.
        brannd.run_until([&] { return results.size() == 2 || !tie_owner.errors.empty(); });
        ASSERT_EQ(tie_owner.errors, std::vector<std::string>{});
        EXPECT_EQ(results, (std::vector<std::string>{"a: " + c.error + " 0", "b: " + c.error + " 0"}));
        service.engine().close_session(first);
        service.engine().close_session(second);
    }
    start_with_call("c");
    brannd.run_until_received(requests + 1);
    EXPECT_TRUE(tie_owner.errors.empty());
    boost::asio::local::stream_protocol::socket connected(io);
    boost::system::error_code error;
    listener.accept(connected, error);
    EXPECT_EQ(error, boost::asio::error::would_block) << "a connection came to the path that is too long";
}

}  // namespace
