/*
 * Drives the two update channel codecs, one serving local clients and one talking to an uplink
 * node, each against a test peer on the other end of its stream. Incoming frames go from the peer
 * through the codec to a recorder, which turns each delegate call except a finished write into one
 * line of text that the tests compare. Outgoing messages go the other way and are compared as the
 * peer received them. Everything runs on one io_context that moves only inside run_until and
 * run_for, so a test must run it before it looks at results.
 */
#include "cf/error.hpp"
#include "support/log_capture.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink_ipc.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include <sstream>

namespace {

using namespace tn::channel::update;
using update_test::client_peer_t;
using update_test::uplink_peer_t;

// The exact line describe() produces for a frame that parses but breaks a rule of its tag.
// Comparing the whole line pins both the message and the code 12.
const std::string protocol_violation = "error Protocol violation (vl.Error 12)";

// Turns a codec's failure into one line. The leading "error " matters: receive() recognises a
// failed codec by it, while lines such as "chunk_error f 2" start differently and count as normal
// calls.
std::string describe(const std::exception_ptr& error) {
    const auto code = tn::util::exception_error_code(error);
    std::string text = "error " + tn::util::exception_message(error);
    // The code is optional and is printed just for the proto error category. A plain
    // std::runtime_error therefore yields its message alone, as in "error the delegate gave up".
    if (code && code->category() == vl::cf_proto_error_category()) {
        text += " (vl.Error " + std::to_string(code->value()) + ")";
    }
    return text;
}

// Keeps the given order and puts a comma before each element but the first: {3, 1} gives "3,1",
// and an empty vector gives an empty string.
std::string join(const std::vector<std::uint32_t>& chunks) {
    std::ostringstream text;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        text << (i ? "," : "") << chunks[i];
    }
    return text.str();
}

// What a codec hands on, one line per call.
struct serving_recorder_t : client_ipc_t::delegate_t {
    std::vector<std::string> calls;
    // Makes record() throw after noting the call, to imitate a delegate that fails while it
    // handles a message.
    bool throw_inside = false;

    // The call is stored before the throw, so a test can see that the delegate was reached as well
    // as the error that followed.
    void record(std::string call) {
        calls.push_back(std::move(call));
        if (throw_inside) {
            throw std::runtime_error("the delegate gave up");
        }
    }
    // An announced index file is not printed, so a row that carries one shows just the zone's id
    // and timestamp. A zone without a timestamp prints the protobuf default, as in "zone y:0".
    void on_ipc_my_zones_notification(std::vector<Zone> zones, std::vector<File> files) override {
        std::string text = "my_zones";
        for (const Zone& zone : zones) {
            text += " zone " + zone.id() + ":" + std::to_string(zone.timestamp());
        }
        for (const File& file : files) {
            text += " file " + file.id() + ":" + std::to_string(file.size());
        }
        record(text);
    }
    void on_ipc_get_zone_index_request(std::string zone_id) override { record("index_request " + zone_id); }
    void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) override {
        record("chunk_request " + file_id + " " + join(chunks));
    }
    // The brackets make empty data visible: a chunk of zero bytes prints as "[]".
    void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) override {
        record("chunk " + file_id + " " + std::to_string(chunk) + " [" + data + "]");
    }
    void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) override {
        record("chunk_error " + file_id + " " + std::to_string(chunk) + " " + error.ShortDebugString());
    }
    // Leaves no line, so a finished write can neither end the wait for a first call in receive()
    // nor add to the counts the tests check.
    void on_ipc_output_written() override {}
    // Appends directly instead of going through record(), so throw_inside does not make the error
    // report throw as well.
    void on_ipc_error(std::exception_ptr error) override { calls.push_back(describe(error)); }
};

// The uplink counterpart of the serving recorder, with the same line formats where both sides
// share a message. It has no switch for throwing.
struct uplink_recorder_t : uplink_ipc_t::delegate_t {
    std::vector<std::string> calls;

    void on_ipc_zone_update_notification(std::vector<Zone> zones) override {
        std::string text = "zone_updates";
        for (const Zone& zone : zones) {
            text += " " + zone.id() + ":" + std::to_string(zone.timestamp());
        }
        calls.push_back(text);
    }
    // Prints revision and file along with the zone, so a response that lost or swapped one of them
    // would not match: "index z 7 id: "i" size: 3".
    void on_ipc_get_zone_index_response(std::string zone_id, std::uint64_t revision, File index_file) override {
        calls.push_back("index " + zone_id + " " + std::to_string(revision) + " " + index_file.ShortDebugString());
    }
    void on_ipc_get_zone_index_error(std::string zone_id, vl::Error error) override {
        calls.push_back("index_error " + zone_id + " " + error.ShortDebugString());
    }
    void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) override {
        calls.push_back("chunk_request " + file_id + " " + join(chunks));
    }
    void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) override {
        calls.push_back("chunk " + file_id + " " + std::to_string(chunk) + " [" + data + "]");
    }
    void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) override {
        calls.push_back("chunk_error " + file_id + " " + std::to_string(chunk) + " " + error.ShortDebugString());
    }
    void on_ipc_error(std::exception_ptr error) override { calls.push_back(describe(error)); }
};

// One incoming frame and the line it should lead to. Rows normally fill either text or raw and
// leave the other empty.
struct frame_case_t {
    const char* name;
    std::string text;  // the message in text form (required fields may be missing), or
    // Emptiness is the switch: with no bytes here receive() sends the text instead, so a frame of
    // zero bytes can't be expressed through this field.
    std::string raw;   // the frame's bytes when set
    // The single line the recorder should hold. It stays empty where a test checks the returned
    // calls itself.
    std::string expected;
};

// Hands one frame to a codec and returns what its delegate saw; a failed codec must also have
// closed its end.
template <typename Codec, typename Recorder, typename Peer, typename Message>
std::vector<std::string> receive(const frame_case_t& row) {
    // Declaration order matters here. Locals are destroyed in reverse, so the codec goes before
    // the recorder it points to, and the io_context outlives both the peer and the codec.
    boost::asio::io_context io;
    Peer peer(io);
    Recorder recorder;
    std::unique_ptr<Codec> codec;
    // The serving codec takes a name as a third argument, which its trace lines show. The branch
    // has to be resolved at compile time because the two constructors differ.
    if constexpr (std::is_same_v<Codec, client_ipc_t>) {
        codec = std::make_unique<Codec>(&recorder, peer.take_stream(), "Local client 0");
    } else {
        codec = std::make_unique<Codec>(&recorder, peer.take_stream());
    }
    if (row.raw.empty()) {
        // The template keyword is required because Peer is a template parameter; without it the <
        // would be read as a comparison.
        peer.template send_text<Message>(row.text);
    } else {
        peer.send_raw(row.raw);
    }
    // An ASSERT can't be used in a function that returns a value, so a timeout is recorded and
    // execution goes on. That is why the next condition checks for an empty list before it calls
    // back().
    EXPECT_TRUE(run_until(io, [&] { return !recorder.calls.empty(); })) << row.name;
    if (!recorder.calls.empty() && recorder.calls.back().starts_with("error ")) {
        EXPECT_TRUE(run_until(io, [&] { return peer.closed; })) << row.name;
    }
    // Leaves time for a surplus call to arrive. A second report or a duplicate delivery then
    // lengthens the returned list and fails the comparison with a single expected line.
    run_for(io, std::chrono::milliseconds(20));
    return recorder.calls;
}

// An id of `size` bytes, and a request's chunk numbers 0 to count - 1 in text and as printed.
std::string id_of(std::size_t size) { return std::string(size, 'x'); }
// Each entry starts with a space, so the result can be appended straight after a closing quote:
// chunks_of(2) gives " chunks: 0 chunks: 1".
std::string chunks_of(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " chunks: " + std::to_string(i);
    }
    return text;
}
// Uses join() so the expected text has the same form as the recorder's: numbers_of(3) gives
// "0,1,2", and 300 numbers end at 299.
std::string numbers_of(int count) {
    std::vector<std::uint32_t> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0u);
    return join(numbers);
}

// Parse failures carry no "(vl.Error ...)" suffix. That separates a frame that could not be read
// as a message at all from one that parsed and then broke a rule of its tag.
const std::string to_server_parse_error = "error tn.channel.update.ToServer: invalid message format";
const std::string from_server_parse_error = "error tn.channel.update.FromServer: invalid message format";

TEST(update_codec, serving_side_checks_what_each_tag_demands) {
    // Presence and emptiness are different things here: data: '' is delivered as an empty chunk,
    // while a missing data field without an error is a violation. An error takes precedence over
    // data in the same message. A missing tag or a missing error code already fails in parsing,
    // whereas a missing zone_id, file_id or chunk is caught by the check for the tag. The limits
    // come in pairs: 256 and 257 bytes for ids, 300 and 301 chunks per request, 32768 and 32769
    // bytes of data.
    const frame_case_t rows[] = {
        {"empty announcement", "tag: MY_ZONES_NOTIFICATION", "", "my_zones"},
        {"announcement",
         "tag: MY_ZONES_NOTIFICATION zones { id: 'z' timestamp: 7 index_file { id: 'i' size: 3 } } "
         "zones { id: 'y' } files { id: 'f' size: 9 }",
         "", "my_zones zone z:7 zone y:0 file f:9"},
        {"index request", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'z'", "", "index_request z"},
        {"index request without zone", "tag: GET_ZONE_INDEX_REQUEST file_id: 'f'", "", protocol_violation},
        {"chunk request", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f' chunks: 3 chunks: 1", "", "chunk_request f 3,1"},
        {"chunk request without chunks", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f'", "", protocol_violation},
        {"chunk request without file", "tag: GET_FILE_CHUNK_REQUEST chunks: 1", "", protocol_violation},
        {"chunk", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 data: 'abc'", "", "chunk f 2 [abc]"},
        {"empty chunk", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 data: ''", "", "chunk f 2 []"},
        {"chunk with data and error",
         "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 data: 'abc' error { code: 23 what: 'gone' }", "",
         "chunk_error f 2 code: 23 what: \"gone\""},
        {"chunk without number", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' data: 'abc'", "", protocol_violation},
        {"chunk without data or error", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2", "", protocol_violation},
        {"chunk without file", "tag: GET_FILE_CHUNK_RESPONSE chunk: 2 data: 'abc'", "", protocol_violation},
        {"error without code", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 error { what: 'x' }", "",
         to_server_parse_error},
        {"tag outside the enumeration", "", std::string("\x08\x05", 2), to_server_parse_error},
        {"no tag", "zone_id: 'z'", "", to_server_parse_error},
        {"no protobuf", "", "\xff\xff\xff", to_server_parse_error},
        {"fields the tag does not name", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'z' chunks: 1 data: 'x'", "",
         "index_request z"},
        // The protocol's limits: at them a message passes, one beyond fails the codec.
        {"zone id at the limit", "tag: GET_ZONE_INDEX_REQUEST zone_id: '" + id_of(256) + "'", "",
         "index_request " + id_of(256)},
        {"zone id over the limit", "tag: GET_ZONE_INDEX_REQUEST zone_id: '" + id_of(257) + "'", "", protocol_violation},
        {"announced zone id over the limit", "tag: MY_ZONES_NOTIFICATION zones { id: '" + id_of(257) + "' }", "",
         protocol_violation},
        {"announced index file id over the limit",
         "tag: MY_ZONES_NOTIFICATION zones { id: 'z' index_file { id: '" + id_of(257) + "' size: 1 } }", "",
         protocol_violation},
        {"announced file id at the limit", "tag: MY_ZONES_NOTIFICATION files { id: '" + id_of(256) + "' size: 1 }", "",
         "my_zones file " + id_of(256) + ":1"},
        {"announced file id over the limit", "tag: MY_ZONES_NOTIFICATION files { id: '" + id_of(257) + "' size: 1 }",
         "", protocol_violation},
        {"chunk request at the limits", "tag: GET_FILE_CHUNK_REQUEST file_id: '" + id_of(256) + "'" + chunks_of(300),
         "", "chunk_request " + id_of(256) + " " + numbers_of(300)},
        {"chunk request for too many chunks", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f'" + chunks_of(301), "",
         protocol_violation},
        {"chunk request file id over the limit", "tag: GET_FILE_CHUNK_REQUEST file_id: '" + id_of(257) + "' chunks: 1",
         "", protocol_violation},
        {"chunk file id over the limit",
         "tag: GET_FILE_CHUNK_RESPONSE file_id: '" + id_of(257) + "' chunk: 2 data: 'abc'", "", protocol_violation},
        {"chunk data at the limit", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 data: '" + id_of(32768) + "'",
         "", "chunk f 2 [" + id_of(32768) + "]"},
        {"chunk data over the limit",
         "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 2 data: '" + id_of(32769) + "'", "", protocol_violation},
    };
    for (const frame_case_t& row : rows) {
        // The parentheses around the call keep the commas of its template arguments from splitting
        // the macro's arguments. The one-element vector also demands that nothing else was
        // reported.
        EXPECT_EQ((receive<client_ipc_t, serving_recorder_t, client_peer_t, ToServer>(row)),
                  std::vector<std::string>{row.expected})
            << row.name;
    }
}

TEST(update_codec, uplink_side_checks_what_each_tag_demands) {
    // An index needs zone, revision and file, but an error needs no file and wins even when a
    // revision is present. Unlike an announcement, a notification without zones is a violation.
    // Chunk number 4294967295, the largest 32-bit value, passes unchanged, so the limit on a
    // request concerns how many chunks it names, not their values.
    const frame_case_t rows[] = {
        {"notification",
         "tag: ZONE_UPDATE_NOTIFICATION notifications { id: 'z' timestamp: 9 } notifications { id: 'y' }", "",
         "zone_updates z:9 y:0"},
        {"notification without zones", "tag: ZONE_UPDATE_NOTIFICATION", "", protocol_violation},
        {"index", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' revision: 7 index_file { id: 'i' size: 3 }", "",
         "index z 7 id: \"i\" size: 3"},
        {"index without file", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' revision: 7", "", protocol_violation},
        {"index without revision", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' index_file { id: 'i' size: 3 }", "",
         protocol_violation},
        {"index error", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' revision: 7 error { code: 83 }", "",
         "index_error z code: 83"},
        {"index error without zone", "tag: GET_ZONE_INDEX_RESPONSE error { code: 83 }", "", protocol_violation},
        {"chunk request", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f' chunks: 0 chunks: 4294967295", "",
         "chunk_request f 0,4294967295"},
        {"chunk request without chunks", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f'", "", protocol_violation},
        {"chunk", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 1 data: 'xy'", "", "chunk f 1 [xy]"},
        {"chunk error", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 1 error { code: 5 }", "",
         "chunk_error f 1 code: 5"},
        {"chunk without number", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' error { code: 5 }", "", protocol_violation},
        {"tag outside the enumeration", "", std::string("\x08\x05", 2), from_server_parse_error},
        {"error without code", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' error { }", "", from_server_parse_error},
        // The protocol's limits bind the uplink node too.
        {"notified zone id over the limit", "tag: ZONE_UPDATE_NOTIFICATION notifications { id: '" + id_of(257) + "' }",
         "", protocol_violation},
        {"index of a zone id over the limit",
         "tag: GET_ZONE_INDEX_RESPONSE zone_id: '" + id_of(257) + "' error { code: 83 }", "", protocol_violation},
        {"index file id over the limit",
         "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'z' revision: 7 index_file { id: '" + id_of(257) + "' size: 3 }", "",
         protocol_violation},
        {"chunk request at the limit", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f'" + chunks_of(300), "",
         "chunk_request f " + numbers_of(300)},
        {"chunk request for too many chunks", "tag: GET_FILE_CHUNK_REQUEST file_id: 'f'" + chunks_of(301), "",
         protocol_violation},
        {"chunk file id over the limit",
         "tag: GET_FILE_CHUNK_RESPONSE file_id: '" + id_of(257) + "' chunk: 1 data: 'xy'", "", protocol_violation},
        {"chunk data at the limit", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 1 data: '" + id_of(32768) + "'",
         "", "chunk f 1 [" + id_of(32768) + "]"},
        {"chunk data over the limit",
         "tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 1 data: '" + id_of(32769) + "'", "", protocol_violation},
    };
    for (const frame_case_t& row : rows) {
        // Here too a single line is expected, so a codec that reported a violation and also
        // delivered the message would fail the row.
        EXPECT_EQ((receive<uplink_ipc_t, uplink_recorder_t, uplink_peer_t, FromServer>(row)),
                  std::vector<std::string>{row.expected})
            << row.name;
    }
}

TEST(update_codec, an_announcement_lists_at_most_its_limits_of_zones_and_files) {
    struct case_t {
        const char* name;
        int zones;
        int files;
        bool passes;
    };
    // Each row beyond a limit sets the other count to zero, so its violation can come from just
    // the one list that is too long.
    const case_t cases[] = {
        {"at both limits", codec_support::max_announced_zones, codec_support::max_announced_files, true},
        {"one zone beyond", codec_support::max_announced_zones + 1, 0, false},
        {"one file beyond", 0, codec_support::max_announced_files + 1, false},
    };
    for (const case_t& c : cases) {
        // The announcement is built as a message and passed as raw bytes, which avoids writing out
        // a huge text form.
        const frame_case_t row{c.name, "", update_test::announcement(c.zones, c.files).SerializeAsString(), ""};
        const auto calls = receive<client_ipc_t, serving_recorder_t, client_peer_t, ToServer>(row);
        // Must be an ASSERT, since the checks below index the first element.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        if (c.passes) {
            // Checks the start of the line alone, because the full line names every announced zone
            // and file.
            EXPECT_TRUE(calls[0].starts_with("my_zones zone z0")) << c.name;
        } else {
            EXPECT_EQ(calls[0], protocol_violation) << c.name;
        }
    }
}

// What the clients may register in all and what one peer may announce, with ids of the
// longest, fits the largest message the update channel carries between nodes.
TEST(update_codec, the_largest_announcements_fit_a_channel_message) {
    // 16 << 20 is 16777216 bytes.
    constexpr std::size_t largest_channel_message = 16 << 20;
    const std::size_t longest = MAX_ZONE_ID_LENGTH;
    // A single length stands for both kinds of id below, so the two limits must stay equal; if one
    // changes, this stops the build instead of measuring too small a message.
    static_assert(MAX_ZONE_ID_LENGTH == MAX_FILE_ID_LENGTH);
    // Measures the encoded size with ByteSizeLong, without serializing the message or sending it
    // through a codec.
    const auto largest = [longest](std::size_t zones, std::size_t files) {
        return update_test::announcement(static_cast<int>(zones), static_cast<int>(files), "", longest).ByteSizeLong();
    };
    EXPECT_LE(largest(clients_t::max_registered_zones, clients_t::max_registered_files), largest_channel_message);
    // One peer's announcement has to meet a tighter bound, half a channel message, or 8388608
    // bytes.
    EXPECT_LE(largest(codec_support::max_announced_zones, codec_support::max_announced_files),
              largest_channel_message / 2);
}

// Every send builds the message of its row; a failed codec sends nothing more and reports once.
TEST(update_codec, sends_carry_their_fields_and_stop_after_a_failure) {
    boost::asio::io_context io;
    // The code prints as 23 in the expected lines, and the same error serves both directions.
    vl::Error gone;
    gone.set_code(vl::EC_NO_SUCH_ENTRY);
    gone.set_what("gone");
    File index;
    index.set_id("i");
    index.set_size(3);
    Zone zone;
    zone.set_id("z");
    zone.set_timestamp(7);
    *zone.mutable_index_file() = index;

    client_peer_t client(io);
    serving_recorder_t serving;
    client_ipc_t server(&serving, client.take_stream(), "Local client 0");
    // The response sends are overloaded: a File or data as the last argument makes a success, a
    // vl::Error makes a failure under the same tag.
    server.send_zone_update_notification({zone});
    server.send_get_zone_index_response("z", 7, index);
    server.send_get_zone_index_response("z", gone);
    server.send_get_file_chunk_request("f", {4, 2});
    server.send_get_file_chunk_response("f", 4, "data");
    server.send_get_file_chunk_response("f", 2, gone);
    // The sends only reach the peer while the io_context runs, so all six messages must have
    // arrived before take() is compared.
    ASSERT_TRUE(run_until(io, [&] { return client.received.size() == 6; }));
    EXPECT_EQ(
        client.take(),
        (std::vector<std::string>{
            "tag: ZONE_UPDATE_NOTIFICATION notifications { id: \"z\" timestamp: 7 index_file { id: \"i\" size: 3 } }",
            "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"z\" revision: 7 index_file { id: \"i\" size: 3 }",
            "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"z\" error { code: 23 what: \"gone\" }",
            "tag: GET_FILE_CHUNK_REQUEST chunks: 4 chunks: 2 file_id: \"f\"",
            "tag: GET_FILE_CHUNK_RESPONSE file_id: \"f\" chunk: 4 data: \"data\"",
            "tag: GET_FILE_CHUNK_RESPONSE file_id: \"f\" chunk: 2 error { code: 23 what: \"gone\" }",
        }));

    uplink_peer_t uplink_node(io);
    uplink_recorder_t recorder;
    uplink_ipc_t uplink(&recorder, uplink_node.take_stream());
    File file;
    file.set_id("f");
    file.set_size(9);
    uplink.send_my_zones_notification({zone}, {file});
    // Two empty lists still produce a message, consisting of the tag alone, which the serving side
    // accepts as an empty announcement.
    uplink.send_my_zones_notification({}, {});
    uplink.send_get_zone_index_request("z");
    uplink.send_get_file_chunk_request("f", {1, 0});
    // Empty data must still be sent as a present field, seen below as data: "". If it were left
    // out, the receiving codec would treat the chunk as a violation for having neither data nor
    // error.
    uplink.send_get_file_chunk_response("f", 1, "");
    uplink.send_get_file_chunk_response("f", 0, gone);
    ASSERT_TRUE(run_until(io, [&] { return uplink_node.received.size() == 6; }));
    EXPECT_EQ(uplink_node.take(),
              (std::vector<std::string>{
                  "tag: MY_ZONES_NOTIFICATION zones { id: \"z\" timestamp: 7 index_file { id: \"i\" size: 3 } } "
                  "files { id: \"f\" size: 9 }",
                  "tag: MY_ZONES_NOTIFICATION",
                  "tag: GET_ZONE_INDEX_REQUEST zone_id: \"z\"",
                  "tag: GET_FILE_CHUNK_REQUEST chunks: 1 chunks: 0 file_id: \"f\"",
                  "tag: GET_FILE_CHUNK_RESPONSE file_id: \"f\" chunk: 1 data: \"\"",
                  "tag: GET_FILE_CHUNK_RESPONSE file_id: \"f\" chunk: 0 error { code: 23 what: \"gone\" }",
              }));

    // The uplink node goes away: one report, and sends are dropped from then on.
    uplink_node.close();
    // The codec learns of the closed stream only while the io_context runs, so the wait comes
    // before the send that should be dropped.
    ASSERT_TRUE(run_until(io, [&] { return !recorder.calls.empty(); }));
    uplink.send_get_zone_index_request("z");
    // Gives a second report time to show up before the count is checked.
    run_for(io, std::chrono::milliseconds(30));
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(recorder.calls[0].starts_with("error ")) << recorder.calls[0];
}

TEST(update_codec, an_exception_from_the_delegate_fails_the_codec) {
    boost::asio::io_context io;
    client_peer_t client(io);
    serving_recorder_t recorder;
    recorder.throw_inside = true;
    client_ipc_t server(&recorder, client.take_stream(), "Local client 3");
    client.send_text<ToServer>("tag: GET_ZONE_INDEX_REQUEST zone_id: 'z'");
    // Two calls are expected: the request, noted just before the throw, and then the error report.
    // The closed peer shows that the codec also shut its stream.
    ASSERT_TRUE(run_until(io, [&] { return recorder.calls.size() == 2 && client.closed; }));
    // The message of the thrown exception arrives unchanged, and without a suffix because it
    // carries no proto error code.
    EXPECT_EQ(recorder.calls[1], "error the delegate gave up");
}

// Traces name the side and the direction; chunk data shows as its length unless trace content
// is on.
TEST(update_codec, traces_shorten_chunk_data_unless_content_is_traced) {
    // Declared first, so it is destroyed after both codecs and can still take lines they log while
    // being torn down.
    log_capture_t log;
    boost::asio::io_context io;
    uplink_peer_t uplink_node(io);
    uplink_recorder_t uplink_recorder;
    uplink_ipc_t uplink(&uplink_recorder, uplink_node.take_stream());
    client_peer_t client(io);
    serving_recorder_t serving_recorder;
    client_ipc_t server(&serving_recorder, client.take_stream(), "Local client 1");

    // These switches are static and thus shared by every codec of the class, which is why they are
    // set back before the test ends.
    uplink_ipc_t::debug_ipc = client_ipc_t::debug_ipc = true;
    uplink.send_get_file_chunk_response("f", 3, "hello");
    server.send_get_file_chunk_response("f", 3, "hello");
    client.send_text<ToServer>("tag: GET_FILE_CHUNK_RESPONSE file_id: 'f' chunk: 3 data: 'hi'");
    // The received frame has to be traced before content tracing is switched on below; otherwise
    // its line would show the data instead of "(2 bytes)".
    ASSERT_TRUE(run_until(io, [&] { return !serving_recorder.calls.empty(); }));
    uplink_ipc_t::printer.trace_content = client_ipc_t::printer.trace_content = true;
    uplink.send_get_file_chunk_response("f", 4, "hello");
    uplink_ipc_t::debug_ipc = client_ipc_t::debug_ipc = false;
    uplink_ipc_t::printer.trace_content = client_ipc_t::printer.trace_content = false;
    // Sent with tracing off again, so chunk 5 must not appear among the expected lines. The switch
    // takes effect per message, not when the codec is built.
    uplink.send_get_file_chunk_response("f", 5, "hello");

    // Sent messages are marked <-- and received ones -->. The file id is shown in hexadecimal, so
    // 'f' becomes 66, and traced content is base64, so "hello" becomes aGVsbG8=.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "0 UPDATE channel uplink: <-- tag: GET_FILE_CHUNK_RESPONSE file_id: 66 chunk: 3 data: (5 bytes)",
                  "0 Local client 1: <-- tag: GET_FILE_CHUNK_RESPONSE file_id: 66 chunk: 3 data: (5 bytes)",
                  "0 Local client 1: --> tag: GET_FILE_CHUNK_RESPONSE file_id: 66 chunk: 3 data: (2 bytes)",
                  "0 UPDATE channel uplink: <-- tag: GET_FILE_CHUNK_RESPONSE file_id: 66 chunk: 4 data: aGVsbG8=",
              }));
}

}  // namespace
