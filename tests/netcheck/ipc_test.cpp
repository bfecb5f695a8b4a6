// The network-check codec over a socket pair, the server played by the test with its own
// framing; what it sends as protoc reads it.
#include "support/decode_raw.hpp"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "tn/netcheck/ipc.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// Turns each call of the codec into one line of text, so a test can compare what arrived, and in
// which order, with a list of strings.
class recorder_t : public tn::netcheck::ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    // Points at the pointer that owns the codec, not at the codec, so that `on_link_error` can
    // destroy it and leave the owner empty. It has to be set before a link can fail, because it is
    // used there without a check for null.
    std::unique_ptr<tn::netcheck::ipc_t>* owner = nullptr;

    void on_scan_response(std::uint32_t job_id, const vl::ScanReport& report) override {
        calls.push_back("scan response " + std::to_string(job_id) + " " + report.ShortDebugString());
    }
    void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) override {
        calls.push_back("data response " + std::to_string(job_id) + " " + std::to_string(data_size));
    }
    void on_data_chunk(std::uint32_t job_id, const std::string& data) override {
        calls.push_back("data chunk " + std::to_string(job_id) + " " + data);
    }
    void on_alarm(std::uint32_t job_id, const vl::Error& error) override {
        calls.push_back("alarm " + std::to_string(job_id) + " " + error.ShortDebugString());
    }
    void on_adjust_window(std::int32_t window_change) override {
        calls.push_back("adjust window " + std::to_string(window_change));
    }
    // Destroys the codec, as its owner does.
    void on_link_error(std::exception_ptr error) override {
        // The line is written first; the reset then destroys the codec while it is still inside
        // this call, so the codec must not use itself after reporting the error.
        calls.push_back("link error " + error_text(error));
        owner->reset();
    }
};

// The order of the members matters: the peer needs `io`, and the codec needs the delegate's
// address and the peer's stream. The codec comes last and so is destroyed before the things it
// uses. The delegate and the codec are known by address, so a fixture has to stay where it was
// built.
struct codec_fixture_t {
    boost::asio::io_context io;
    framed_peer_t peer{io};
    recorder_t delegate;
    std::unique_ptr<tn::netcheck::ipc_t> codec = std::make_unique<tn::netcheck::ipc_t>(&delegate, peer.stream());
    codec_fixture_t() { delegate.owner = &codec; }
};

// The payloads are decoded without the message definitions, so the expected text shows bare field
// numbers and values. A field sent without need would appear as an extra line, and a false or zero
// value that was set explicitly still appears, as in "7: 0" and "4: 0".
TEST(netcheck_ipc, sent_messages_carry_exactly_their_fields) {
    codec_fixture_t f;
    nc::ScanOptions options;
    f.codec->send_hello(52, 4242, false);
    f.codec->send_init(0);
    // Uses the largest 32-bit job id, which must come out unsigned, and data with a zero byte
    // inside. The explicit length of 3 keeps the string from ending at that byte.
    f.codec->send_data_chunk(4294967295u, std::string("a\0b", 3));
    f.codec->send_scan_request(7, options);
    options.set_cure(true);
    // The same `options` object is sent again with one field set, so the fourth and fifth payloads
    // differ in field 6 as well as in the job id.
    f.codec->send_scan_request(8, options);
    f.codec->send_get_data_request(9);
    f.codec->send_reset(10);
    // Seven messages were sent above, one for each entry of `expected`.
    f.peer.run_until_received(7);
    // clang-format off
    const std::vector<std::string> expected = {
        "1: 1\n2: 52\n3: 4242\n7: 0\n",
        "1: 2\n4: 0\n",
        "1: 3\n4: 4294967295\n5: \"a\\000b\"\n",
        "1: 4\n4: 7\n6: \"\"\n",  // the empty options are on the wire
        "1: 4\n4: 8\n6 {\n  2: 1\n}\n",
        "1: 5\n4: 9\n",
        "1: 6\n4: 10\n",
    };
    // clang-format on
    ASSERT_EQ(f.peer.payloads.size(), expected.size());
    // The size was asserted just before, so the index is valid in both lists.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(protoc_decode_raw(f.peer.payloads[i]), expected[i]) << i;
    }
    // Compares the raw bytes as well, since the decoded text does not show exactly how they were
    // encoded.
    EXPECT_EQ(boost::algorithm::hex(f.peer.payloads[3]), "080420073200");
}

// Each frame goes to a fresh codec: a message is dispatched, or fails the link with its error
// (the first missing field of the tag wins).
TEST(netcheck_ipc, received_frames) {
    // One frame and the single line the recorder must hold afterwards, whether that is a
    // dispatched message or a link error.
    struct case_t {
        const char* name;
        std::string payload;  // text format of nc.ServerMessage, or raw bytes when `raw`
        bool raw;
        std::string call;
    };
    // Every raw row expects this text: bytes that do not make a valid message fail in parsing,
    // before any check of the fields that belong to a tag.
    const std::string parse_error = "link error nc.ServerMessage: invalid message format";
    // Builds the error for a message that parses but lacks a field its tag needs. For example,
    // `missing("ALARM", "error")` ends in "tagged ALARM does not have field error set
    // [vl.Error:12]". Where both fields are absent, the rows expect `job_id` to be the one named.
    const auto missing = [](const char* tag, const char* field) {
        return std::string("link error message nc.ServerMessage tagged ") + tag + " does not have field " + field +
               " set [vl.Error:12]";
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"scan response", R"(tag: SCAN_RESPONSE job_id: 3 scan_report { object: "o" virus { type: 1 name: "v" } })",
         false, R"(scan response 3 object: "o" virus { type: 1 name: "v" })"},
        {"scan response, extra fields ignored",
         R"(tag: SCAN_RESPONSE job_id: 3 scan_report { object: "o" } sha1: "s" sha256: "t" soft: true)", false,
         R"(scan response 3 object: "o")"},
        {"data response", "tag: GET_DATA_RESPONSE job_id: 1 data_size: 18446744073709551615", false,
         "data response 1 18446744073709551615"},
        {"data chunk", R"(tag: DATA_CHUNK job_id: 2 data: "xy")", false, "data chunk 2 xy"},
        {"alarm", R"(tag: ALARM job_id: 4 error { code: 9999 what: "bad" })", false,
         R"(alarm 4 code: 9999 what: "bad")"},
        {"window without job id", "tag: ADJUST_WINDOW window_change: -5", false, "adjust window -5"},
        {"scan response without both", "tag: SCAN_RESPONSE", false, missing("SCAN_RESPONSE", "job_id")},
        {"scan response without report", "tag: SCAN_RESPONSE job_id: 1", false, missing("SCAN_RESPONSE", "scan_report")},
        {"data response without size", "tag: GET_DATA_RESPONSE job_id: 1", false,
         missing("GET_DATA_RESPONSE", "data_size")},
        {"data chunk without job id", R"(tag: DATA_CHUNK data: "x")", false, missing("DATA_CHUNK", "job_id")},
        {"data chunk without data", "tag: DATA_CHUNK job_id: 1", false, missing("DATA_CHUNK", "data")},
        {"alarm without error", "tag: ALARM job_id: 1", false, missing("ALARM", "error")},
        {"alarm without job id", "tag: ALARM error { code: 1 }", false, missing("ALARM", "job_id")},
        {"window without change", "tag: ADJUST_WINDOW job_id: 1", false, missing("ADJUST_WINDOW", "window_change")},
        {"tag 6", boost::algorithm::unhex(std::string("08061001")), true, parse_error},
        {"tag 0", boost::algorithm::unhex(std::string("08001001")), true, parse_error},
        {"no tag", boost::algorithm::unhex(std::string("1001")), true, parse_error},
        {"report without object", boost::algorithm::unhex(std::string("080110012200")), true, parse_error},
        {"alarm error without code", boost::algorithm::unhex(std::string("08041001a20602" "1200")), true, parse_error},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new codec for each row is needed because a row that fails the link destroys its own.
        codec_fixture_t f;
        if (c.raw) {
            // Sent as they are, because the text parser refuses to build a message that lacks a
            // required field.
            f.peer.send_payload(c.payload);
        } else {
            nc::ServerMessage message;
            // Stops the test on a mistake in the table's own text, which would otherwise look like
            // a fault of the codec.
            ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.payload, &message));
            f.peer.send(message);
        }
        // Waits for the first recorded call, whichever kind it is. A row with the wrong outcome
        // therefore shows up as a difference in the text below instead of a wait that never ends.
        f.peer.run_until([&] { return !f.delegate.calls.empty(); });
        EXPECT_EQ(f.delegate.calls, std::vector<std::string>{c.call});
    }
}

// Messages reach the delegate in arrival order; a delegate that throws fails the link with its
// exception, and nothing after it is dispatched.
TEST(netcheck_ipc, a_failure_of_the_delegate_fails_the_link) {
    // Throws on a data chunk only and records nothing for it; the other calls, `on_link_error`
    // among them, are still recorded by the base.
    class throwing_t : public recorder_t {
    public:
        void on_data_chunk(std::uint32_t, const std::string&) override { throw std::runtime_error("rejected"); }
    };
    boost::asio::io_context io;
    framed_peer_t peer(io);
    throwing_t delegate;
    // The fixture is not used because its delegate is a plain `recorder_t`, so its parts are built
    // here by hand in the same order, with the codec last.
    auto codec = std::make_unique<tn::netcheck::ipc_t>(&delegate, peer.stream());
    // Must be set before the loop runs, since the second message makes the codec call
    // `on_link_error`.
    delegate.owner = &codec;
    // The first message is accepted, the second makes the delegate throw, and the third must be
    // dropped.
    for (const char* text : {"tag: GET_DATA_RESPONSE job_id: 1 data_size: 2", R"(tag: DATA_CHUNK job_id: 1 data: "x")",
                             "tag: ADJUST_WINDOW window_change: 1"}) {
        nc::ServerMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message));
        peer.send(message);
    }
    peer.run_until([&] { return delegate.calls.size() >= 2; });
    // Waits until the peer sees the connection closed, which shows that destroying the codec gave
    // up its end of the socket.
    peer.run_until([&] { return peer.end_of_file; });
    // The exception's own text becomes the link error. There is no "adjust window 1" line, so the
    // third message was not dispatched.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"data response 1 2", "link error rejected"}));
    // The recorder emptied this very pointer through `owner`.
    EXPECT_EQ(codec, nullptr);
}

}  // namespace
