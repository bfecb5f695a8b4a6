// Both update channel codecs on one frame of arbitrary bytes from the peer: each must hand the
// frame to exactly one delegate operation or fail exactly once, and send nothing afterwards.
#include "io/fake_message_stream.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/channel/update/uplink_ipc.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace tn::channel::update;

// Counts the outcomes of a client_ipc_t codec, with operations and errors kept apart so that feed
// can check both their sum and what an error must lead to.
struct serving_counter_t : client_ipc_t::delegate_t {
    int calls = 0;
    int errors = 0;
    void on_ipc_my_zones_notification(std::vector<Zone>, std::vector<File>) override { ++calls; }
    void on_ipc_get_zone_index_request(std::string) override { ++calls; }
    // Left out of the count, so a call here cannot upset the sum of one that feed demands.
    void on_ipc_output_written() override {}
    void on_ipc_get_file_chunk_request(std::string, std::vector<std::uint32_t> chunks) override {
        calls += chunks.empty() ? 100 : 1;  // an empty chunk list must not get through
    }
    void on_ipc_get_file_chunk_response(std::string, std::uint32_t, std::string) override { ++calls; }
    void on_ipc_get_file_chunk_error(std::string, std::uint32_t, vl::Error) override { ++calls; }
    void on_ipc_error(std::exception_ptr) override { ++errors; }
};

// The counterpart for uplink_ipc_t. An empty zone list or chunk list adds 100 instead of 1, so the
// total can no longer be 1 and feed traps.
struct uplink_counter_t : uplink_ipc_t::delegate_t {
    int calls = 0;
    int errors = 0;
    void on_ipc_zone_update_notification(std::vector<Zone> zones) override { calls += zones.empty() ? 100 : 1; }
    void on_ipc_get_zone_index_response(std::string, std::uint64_t, File) override { ++calls; }
    void on_ipc_get_zone_index_error(std::string, vl::Error) override { ++calls; }
    void on_ipc_get_file_chunk_request(std::string, std::vector<std::uint32_t> chunks) override {
        calls += chunks.empty() ? 100 : 1;
    }
    void on_ipc_get_file_chunk_response(std::string, std::uint32_t, std::string) override { ++calls; }
    void on_ipc_get_file_chunk_error(std::string, std::uint32_t, vl::Error) override { ++calls; }
    void on_ipc_error(std::exception_ptr) override { ++errors; }
};

// Runs one frame through a fresh codec. The trailing arguments go to the codec's constructor after
// the stream: client_ipc_t receives a name, uplink_ipc_t receives nothing.
template <typename Codec, typename Counter, typename... Name>
void feed(const std::string& frame, Name... name) {
    boost::asio::io_context io;
    // Shared with the stream, so it can still be asked about destruction after the codec has
    // dropped that stream.
    auto script = std::make_shared<tn::io::test::message_stream_script_t>();
    Counter counter;
    Codec codec(&counter, std::make_unique<tn::io::test::fake_message_stream_t>(io, script), name...);
    script->deliver(frame);
    // Nothing here runs io, so the delegate call has to happen before deliver returns. A sum of 0
    // means the frame vanished silently, 2 that it was reported twice.
    if (counter.calls + counter.errors != 1) {
        __builtin_trap();
    }
    if (counter.errors == 1 && !script->destroyed) {
        __builtin_trap();  // a failed codec lets its stream go
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string frame(reinterpret_cast<const char*>(data), size);
    feed<client_ipc_t, serving_counter_t>(frame, std::string("Local client 0"));
    feed<uplink_ipc_t, uplink_counter_t>(frame);
    return 0;
}
