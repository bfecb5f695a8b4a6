// The file channel's two codecs over socket pairs, the far side played by the test with its
// own framing; the schema as protoc reads it; the traces.
#include "support/decode_raw.hpp"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "tn/channel/file/client_ipc.hpp"
#include "tn/channel/file/uplink_ipc.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tn::channel::file;

// A text that does not parse, or lacks a required field, marks the test failed through EXPECT_TRUE
// but does not stop it: the message is returned all the same, so later checks of that case may
// fail too.
Post post_from_text(const std::string& text) {
    Post post;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &post)) << text;
    return post;
}

// The argument says nothing of the message type, so the caller has to name it, as in
// from_text<Answer>.
template <typename Message>
Message from_text(const std::string& text) {
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

// Flattens each callback into one string, the kind and then the message's short text, so a test
// can compare kind, content, count and order with a plain list of strings.
class serving_recorder_t : public client_ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    // Points at the test's own pointer to the codec. It is filled in after construction, because
    // the codec's constructor already needs the delegate; on_link_error uses it without a null
    // check.
    std::unique_ptr<client_ipc_t>* owner = nullptr;
    void on_assist_received(const Assist& assist) override { calls.push_back("assist " + assist.ShortDebugString()); }
    void on_file_received(File& file) override { calls.push_back("file " + file.ShortDebugString()); }
    void on_cancel_received(const Cancel& cancel) override { calls.push_back("cancel " + cancel.ShortDebugString()); }
    void on_link_error(std::exception_ptr error) override {
        calls.push_back("link error " + error_text(error));
        // Destroys the codec from inside its own callback, so the codec must not touch its members
        // once this call returns. The text is recorded first, while the error is at hand.
        owner->reset();
    }
};

// The uplink side's counterpart, with the same string form and the same destruction of the codec
// on a link error.
class uplink_recorder_t : public uplink_ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    std::unique_ptr<uplink_ipc_t>* owner = nullptr;
    void on_answer_received(const Answer& answer) override { calls.push_back("answer " + answer.ShortDebugString()); }
    void on_get_file_received(const GetFile& get_file) override {
        calls.push_back("get_file " + get_file.ShortDebugString());
    }
    void on_link_error(std::exception_ptr error) override {
        calls.push_back("link error " + error_text(error));
        owner->reset();
    }
};

// Each frame goes to a fresh codec of each side: dispatched, or the link fails.
TEST(file_codecs, received_frames) {
    struct case_t {
        const char* name;
        // The serialized Post alone; send_payload puts the frame around it, so a row can also hold
        // bytes that are no Post at all.
        std::string payload;
        std::string serving;  // what the serving side's delegate gets
        std::string uplink;   // what the uplink side's delegate gets
    };
    // One error covers a kind meant for the other side, a kind neither side takes and a Post with
    // no kind set.
    const std::string unexpected = "link error Unexpected message";
    // Expected both for a Post that lacks a required field and for bytes that do not decode: in ff
    // ff each byte announces another one, so the first tag never ends.
    const std::string parse_error = "link error tn.channel.file.Post: invalid message format";
    // Built with setters because the text parser refuses a message without its required fields.
    // The offset is set explicitly even though it is 0, which leaves size as the only field
    // missing; SerializePartialAsString then writes it without the check for required fields.
    Post without_size;
    without_size.mutable_get_file()->set_sha1("s");
    without_size.mutable_get_file()->set_offset(0);
    // clang-format off
    const std::vector<case_t> cases = {
        {"assist", post_from_text(R"(assist { pair { sha1: "\001\002" size: 70000 } pair { sha1: "\003" size: 0 } })").SerializeAsString(),
         R"(assist pair { sha1: "\001\002" size: 70000 } pair { sha1: "\003" size: 0 })", unexpected},
        {"file with data", post_from_text(R"(file { sha1: "s" buffer { data: "abc" offset: 32768 } })").SerializeAsString(),
         R"(file sha1: "s" buffer { data: "abc" offset: 32768 })", unexpected},
        {"file with error", post_from_text(R"(file { sha1: "s" error: NOT_AVAILABLE })").SerializeAsString(),
         R"(file sha1: "s" error: NOT_AVAILABLE)", unexpected},
        {"file without chunk", post_from_text(R"(file { sha1: "s" })").SerializeAsString(), R"(file sha1: "s")",
         unexpected},
        {"cancel", post_from_text(R"(cancel { sha1: "a" sha1: "b" })").SerializeAsString(),
         R"(cancel sha1: "a" sha1: "b")", unexpected},
        {"answer", post_from_text(R"(answer { pair { sha1: "s" detect { name: "EICAR-Test-File" } } })").SerializeAsString(),
         unexpected, R"(answer pair { sha1: "s" detect { name: "EICAR-Test-File" } })"},
        {"get_file", post_from_text(R"(get_file { sha1: "s" offset: 0 size: 32768 })").SerializeAsString(), unexpected,
         R"(get_file sha1: "s" offset: 0 size: 32768)"},
        {"no kind", "", unexpected, unexpected},
        {"unused kind", post_from_text(R"(ask { sha1: "s" })").SerializeAsString(), unexpected, unexpected},
        {"missing required field", without_size.SerializePartialAsString(), parse_error, parse_error},
        {"not protobuf", "\xff\xff", parse_error, parse_error},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Everything is made anew for each row, since a row that ends in a link error destroys
            // its codec. The locals go in reverse order, so the codec is gone before its delegate,
            // the peer and the loop.
            boost::asio::io_context io;
            framed_peer_t peer(io);
            serving_recorder_t delegate;
            auto codec = std::make_unique<client_ipc_t>(&delegate, peer.stream(), "FILE channel local client 1");
            // Has to be set before the loop runs, as the first frame may already end in
            // on_link_error.
            delegate.owner = &codec;
            peer.send_payload(c.payload);
            peer.run_until([&] { return !delegate.calls.empty(); });
            // Comparing the whole list also catches a second callback made by the time the loop
            // stopped.
            EXPECT_EQ(delegate.calls, std::vector<std::string>{c.serving});
        }
        {
            // The same bytes go to the other side, where answer and get_file are the kinds
            // delivered.
            boost::asio::io_context io;
            framed_peer_t peer(io);
            uplink_recorder_t delegate;
            auto codec = std::make_unique<uplink_ipc_t>(&delegate, peer.stream());
            delegate.owner = &codec;
            peer.send_payload(c.payload);
            peer.run_until([&] { return !delegate.calls.empty(); });
            EXPECT_EQ(delegate.calls, std::vector<std::string>{c.uplink});
        }
    }
}

// What each side sends, as protoc reads it: one Post with the kind set.
TEST(file_codecs, sent_messages) {
    boost::asio::io_context io;
    framed_peer_t serving_peer(io), uplink_peer(io);
    serving_recorder_t serving_delegate;
    uplink_recorder_t uplink_delegate;
    client_ipc_t serving(&serving_delegate, serving_peer.stream(), "c");
    uplink_ipc_t uplink(&uplink_delegate, uplink_peer.stream());

    // The three answers differ only in the verdict, which shows in the raw output as field 3 for
    // detect, 2 for clean and 4 for unknown.
    serving.send_answer(from_text<Answer>(R"(pair { sha1: "\x01" detect { name: "EICAR.Test.File" } })"));
    serving.send_answer(from_text<Answer>(R"(pair { sha1: "\x01" clean { } })"));
    serving.send_answer(from_text<Answer>(R"(pair { sha1: "\x01" unknown { } })"));
    // The last piece of a 70000-byte file: 65536 + 4464 = 70000.
    serving.send_get_file(from_text<GetFile>(R"(sha1: "\x01" offset: 65536 size: 4464)"));
    uplink.send_assist(from_text<Assist>(R"(pair { sha1: "\x01" size: 70000 })"));
    uplink.send_file(from_text<File>(R"(sha1: "\x01" buffer { data: "d" offset: 0 })"));
    uplink.send_file(from_text<File>(R"(sha1: "\x01" error: NOT_AVAILABLE)"));
    uplink.send_cancel(from_text<Cancel>(R"(sha1: "\x01")"));
    // Waits for one payload per send, so indexes 0 to 3 exist in the comparison below.
    serving_peer.run_until_received(4);
    uplink_peer.run_until_received(4);

    // Raw decoding knows no names, only field numbers: the outer 1 is answer and 8 is get_file. An
    // empty clean or unknown message has zero length and so prints as an empty string.
    const std::vector<std::string> serving_sent = {
        "1 {\n  1 {\n    1: \"\\001\"\n    3 {\n      2: \"EICAR.Test.File\"\n    }\n  }\n}\n",  // Detect.name is 2
        "1 {\n  1 {\n    1: \"\\001\"\n    2: \"\"\n  }\n}\n",
        "1 {\n  1 {\n    1: \"\\001\"\n    4: \"\"\n  }\n}\n",
        "8 {\n  1: \"\\001\"\n  2: 65536\n  3: 4464\n}\n",
    };
    // Here the outer numbers are 3 for assist, 7 for file and 4 for cancel. An offset of 0 still
    // appears as "2: 0", because a field that was set is written even when its value is zero.
    const std::vector<std::string> uplink_sent = {
        "3 {\n  1 {\n    1: \"\\001\"\n    2: 70000\n  }\n}\n",
        "7 {\n  1: \"\\001\"\n  2 {\n    1: \"d\"\n    2: 0\n  }\n}\n",
        "7 {\n  1: \"\\001\"\n  3: 1\n}\n",
        "4 {\n  1: \"\\001\"\n}\n",
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(protoc_decode_raw(serving_peer.payloads[i]), serving_sent[i]) << i;
        EXPECT_EQ(protoc_decode_raw(uplink_peer.payloads[i]), uplink_sent[i]) << i;
    }
}

// With the switch on, each message is traced as its kind's message, file data by its length.
TEST(file_codecs, traces) {
    log_capture_t log;
    // This one static switch governs the uplink codec's traces too, as the expected lines show.
    client_ipc_t::debug_ipc = true;
    boost::asio::io_context io;
    framed_peer_t serving_peer(io), uplink_peer(io);
    serving_recorder_t serving_delegate;
    uplink_recorder_t uplink_delegate;
    client_ipc_t serving(&serving_delegate, serving_peer.stream(), "FILE channel local client 3");
    uplink_ipc_t uplink(&uplink_delegate, uplink_peer.stream());

    serving.send_get_file(from_text<GetFile>(R"(sha1: "\xab" offset: 0 size: 32768)"));
    // The quotes around the data sit inside the two raw literals: the first ends with the opening
    // quote and the second begins with the closing one. The text parser turns \xab into a single
    // byte, which the trace shows as hex.
    serving_peer.send(
        post_from_text(R"(file { sha1: "\xab" buffer { data: ")" + std::string(32768, 'x') + R"(" offset: 0 } })"));
    uplink.send_cancel(from_text<Cancel>(R"(sha1: "\xab")"));
    uplink_peer.send(post_from_text(R"(answer { pair { sha1: "\xab" clean { } } })"));
    // Each wait runs until that side's delegate has its message; the switch must stay on until
    // both have been received.
    serving_peer.run_until([&] { return !serving_delegate.calls.empty(); });
    uplink_peer.run_until([&] { return !uplink_delegate.calls.empty(); });
    // The switch outlives this test, so it is turned off again to keep later tests in the same
    // process untraced.
    client_ipc_t::debug_ipc = false;

    auto lines = log.texts(tn::util::log_level_t::debug);
    std::sort(lines.begin(), lines.end());  // the two links' receipts come in either order
    // Listed in sorted order, not in order of events: "-->" sorts before "<--". The arrows are
    // seen from the codec, "-->" for a message received and "<--" for one sent.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "FILE channel local client 3: --> FILE sha1: ab buffer: { data: (32768 bytes) offset: 0 }",
                         "FILE channel local client 3: <-- GET_FILE sha1: ab offset: 0 size: 32768",
                         "FILE channel uplink: --> ANSWER pair: { sha1: ab clean: {  } }",
                         "FILE channel uplink: <-- CANCEL sha1: ab"}));
}

}  // namespace
