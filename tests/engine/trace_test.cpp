// The traces of the engine channel's two codecs (the uplink of the requesting node, a client
// of the serving node): one debug line per message in and out, only with engine_debug_ipc on
// and the log at debug level.
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/trace_rows.hpp"
#include "tn/channel/engine/client_ipc.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/channel/engine/trace.hpp"
#include "tn/channel/engine/uplink_ipc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace engine = tn::channel::engine;
using level_t = tn::util::log_level_t;

// Takes whatever the codecs deliver; counts the subscription and the information.
struct delegates_t : engine::uplink_ipc_t::delegate_t,
                     engine::client_ipc_t::delegate_t,
                     tn::remote_engine::ipc_t::delegate_t {
    // on_aux_alarm is overridden twice, here with the alarm by const reference and below by value;
    // these are separate virtuals, and override makes the build fail if either stops matching a
    // base.
    void on_aux_alarm(const std::string&, const engine::Alarm&) override {}
    void on_info(engine::Info) override { ++delivered; }
    void on_start_session(std::uint32_t, vl::StartSession) override {}
    void on_call_received(std::uint32_t, vl::Call) override {}
    void on_callback_result(std::uint32_t, vl::CallbackResult) override {}
    void on_update_session(std::uint32_t, vl::UpdateSession) override {}
    void on_alarm(std::uint32_t, vl::Alarm) override {}
    void on_aux_start_session(const std::string&, engine::StartSession) override {}
    void on_aux_data(const std::string&, engine::Data) override {}
    void on_aux_alarm(const std::string&, engine::Alarm) override {}
    void on_subscribe() override { ++delivered; }
    void on_unsubscribe() override {}
    void on_callback_received(std::uint32_t, vl::Callback) override {}
    void on_call_result(std::uint32_t, vl::CallResult) override {}
    void on_call_result_part(std::uint32_t, vl::CallResultPart) override {}
    void on_info(std::uint32_t, vl::ScanFileInfo) override {}
    // Link errors are counted rather than thrown, so the test can demand zero once both exchanges
    // are over.
    void on_link_error(std::exception_ptr) override { ++errors; }
    int delivered = 0;
    int errors = 0;
};

TEST(engine_channel_traces, lines_by_switch_and_level) {
    // What each codec prints before a message sent ("<-- ") and one received ("--> ").
    const std::vector<std::string> traces = {"ENGINE channel uplink: <-- ", "ENGINE channel uplink: --> ",
                                             "ENGINE channel client 0: --> ", "ENGINE channel client 0: <-- "};
    for (const auto& row : trace_rows()) {
        SCOPED_TRACE(row.name());
        log_capture_t log;
        // The threshold and the trace switch are global, not per codec, so each row sets both
        // before it builds its codecs.
        tn::util::log_threshold = static_cast<int>(row.threshold);
        engine::set_trace(row.debug_ipc);
        boost::asio::io_context io;
        delegates_t delegates;
        framed_peer_t uplink_peer(io), client_peer(io);
        engine::uplink_ipc_t uplink(&delegates, &delegates, uplink_peer.stream());
        engine::client_ipc_t client(&delegates, client_peer.stream(), "ENGINE channel client 0");

        uplink.send_subscribe();
        engine::UplinkMessage info;
        // Calling mutable_info() alone marks the empty submessage as present; without it the
        // message would carry no kind at all.
        info.mutable_info();
        uplink_peer.send(info);
        engine::ClientMessage subscribe;
        subscribe.mutable_subscribe();
        client_peer.send(subscribe);
        client.send_info(engine::Info());

        // Two deliveries (info and subscribe) and one frame at each peer cover all four
        // directions. The wait is called on uplink_peer but depends on both, so the condition
        // polls both.
        uplink_peer.run_until([&] {
            uplink_peer.poll();
            client_peer.poll();
            return delegates.delivered == 2 && uplink_peer.payloads.size() == 1 && client_peer.payloads.size() == 1;
        });
        EXPECT_EQ(delegates.errors, 0);
        for (const auto& trace : traces) {
            EXPECT_EQ(log.count(level_t::debug, trace), row.traced ? 1 : 0) << trace << "\n" << log.dump();
        }
        // This count ignores the level. Four in total, after one match for each prefix, rules out
        // a duplicate or a line at another level; an untraced row must have none.
        EXPECT_EQ(log.count("ENGINE channel"), row.traced ? 4 : 0) << log.dump();
    }
    // The switch outlives the loop and the last row may have left it on, which would add trace
    // lines to later tests in the same process.
    engine::set_trace(false);
}

}  // namespace
