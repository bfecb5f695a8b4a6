// The services' reload sets the trace switches of the engine and update channels from the
// configuration, on and off again, whether the channel itself is on or off.
#include "tn/service/inventory.hpp"

#include "support/brannd_peer.hpp"
#include "support/log_capture.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/channel/engine/trace.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/channel/update/uplink_ipc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace update = tn::channel::update;

TEST(service_reload, sets_the_trace_switches_with_the_channels_off) {
    struct row_t {
        bool engine_debug_ipc;
        bool update_debug_ipc;
        bool update_trace_content;
    };
    const std::vector<row_t> rows = {
        {true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}, {false, false, false},
    };
    log_capture_t log;  // debug lines are taken: the engine channel's tracing is its switch alone
    boost::asio::io_context io;
    brannd_peer_t peer(io);
    tie_owner_t owner;
    tn::brannd::tie_t tie(&owner, peer.daemon_stream());
    vl::TarnDConfig config;
    config.mutable_actual_log()->set_type(vl::Log::STDERR);
    auto services = tn::service::make_inventory(io, config, tie);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.engine_debug_ipc) + std::to_string(row.update_debug_ipc) +
                     std::to_string(row.update_trace_content));
        config.set_engine_debug_ipc(row.engine_debug_ipc);
        config.set_update_debug_ipc(row.update_debug_ipc);
        config.set_update_trace_content(row.update_trace_content);
        tn::util::reload_services(services);
        EXPECT_EQ(tn::channel::engine::tracing(), row.engine_debug_ipc);
        EXPECT_EQ(update::uplink_ipc_t::debug_ipc, row.update_debug_ipc);
        EXPECT_EQ(update::client_ipc_t::debug_ipc, row.update_debug_ipc);
        EXPECT_EQ(update::uplink_ipc_t::printer.trace_content, row.update_trace_content);
        EXPECT_EQ(update::client_ipc_t::printer.trace_content, row.update_trace_content);
    }
    tn::util::destroy_services(services);
}

}  // namespace
