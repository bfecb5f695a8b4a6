// The remote engine transport: the senders' envelopes, the dispatch of received envelopes to
// the delegate, and the trace filters of the remote protocol's bytes fields.
#include "tn/io/message_printer.hpp"
#include "tn/remote_engine/ipc.hpp"
#include "tn/remote_engine/trace_fields.hpp"
#include "tn/channel/engine/protocol.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tn::remote_engine::ipc_t;

// Recording doubles stand at both ends of ipc_t: recording_transport_t keeps the envelopes handed
// to send, and recording_delegate_t keeps the operations that on_message invokes, both as text in
// order of arrival. The transport tests call the senders or feed in parsed envelopes, then compare
// these lists. A transport is built with a pointer to its delegate, so the delegate is declared
// first and outlives it. The trace_fields tests use no transport and check the two printers, first
// their field sets against the schemas, then their output.
struct recording_delegate_t : ipc_t::delegate_t {
    std::vector<std::string> calls;
    void on_callback_received(std::uint32_t id, vl::Callback m) override { add("callback", id, m); }
    void on_call_result(std::uint32_t id, vl::CallResult m) override { add("call_result", id, m); }
    void on_call_result_part(std::uint32_t id, vl::CallResultPart m) override { add("call_result_part", id, m); }
    void on_info(std::uint32_t id, vl::ScanFileInfo m) override { add("info", id, m); }
    void on_alarm(std::uint32_t id, vl::Alarm m) override { add("alarm", id, m); }
    // Makes one line of the operation, the session id and the message text, such as: info 3
    // object: "a". An empty message leaves the blank after the id, which is why an expected value
    // reads "alarm 4 " with a blank at its end.
    void add(const char* what, std::uint32_t id, const google::protobuf::Message& m) {
        calls.push_back(std::string(what) + " " + std::to_string(id) + " " + m.ShortDebugString());
    }
};

// Takes over the constructors of ipc_t and overrides send, so an envelope built by a sender ends
// in the list and needs no connection.
struct recording_transport_t : ipc_t {
    using ipc_t::ipc_t;
    std::vector<std::string> sent;
    void send(vl::ShellToEngine message) override { sent.push_back(message.ShortDebugString()); }
};

template <typename Message>
Message from_text(const std::string& text) {
    Message message;
    // EXPECT is used because ASSERT cannot return from a function that has a result. A bad text
    // fails the test, and the caller goes on with whatever was parsed.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

TEST(transport, each_sender_makes_one_envelope_of_its_kind) {
    recording_delegate_t delegate;
    recording_transport_t transport(&delegate);
    transport.start_session(
        7, from_text<vl::StartSession>("environment { host_system: 8 shell_version: 600 os_type: 0 }"));
    transport.call(7, from_text<vl::Call>("get_engine_version { }"));
    transport.callback_result(7, from_text<vl::CallbackResult>("read_file { buf: \"x\" } return_value: 1"));
    transport.update_session(7, from_text<vl::UpdateSession>("priority: -3"));
    // An alarm without content must still appear in the envelope, since its presence is the
    // message.
    transport.alarm(7, vl::Alarm());
    // Comparing the whole list also checks the order and that no sender makes a second envelope.
    EXPECT_EQ(transport.sent,
              (std::vector<std::string>{
                  "session_id: 7 start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } }",
                  "session_id: 7 call { get_engine_version { } }",
                  "session_id: 7 callback_result { read_file { buf: \"x\" } return_value: 1 }",
                  "session_id: 7 update_session { priority: -3 }",
                  "session_id: 7 alarm { }",
              }));
    // Sending must not come back to the delegate of the same side.
    EXPECT_TRUE(delegate.calls.empty());
}

TEST(transport, each_received_kind_reaches_its_operation) {
    struct case_t {
        const char* envelope;
        const char* call;  // null: refused with "Unexpected message"
    };
    const std::vector<case_t> cases = {
        {"session_id: 3 callback { get_hdd_num { } }", "callback 3 get_hdd_num { }"},
        {"session_id: 3 call_result { return_value: 9 }", "call_result 3 return_value: 9"},
        {"session_id: 3 call_result_part { parted_scan_report { level: 1 } }",
         "call_result_part 3 parted_scan_report { level: 1 }"},
        {"session_id: 3 info { object: \"a\" }", "info 3 object: \"a\""},
        {"session_id: 4 alarm { }", "alarm 4 "},
        {"session_id: 3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        // A new pair for each case, so the list holds just the calls of this envelope.
        recording_delegate_t delegate;
        recording_transport_t transport(&delegate);
        const auto envelope = from_text<vl::EngineToShell>(c.envelope);
        if (c.call == nullptr) {
            // Written out instead of EXPECT_THROW because the text of the error is checked too.
            // The failure line is reached only if on_message returns, and an exception of another
            // type leaves the test as a failure.
            try {
                transport.on_message(envelope);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unexpected message");
            }
            // The refusal must come before any operation is invoked.
            EXPECT_TRUE(delegate.calls.empty());
        } else {
            transport.on_message(envelope);
            EXPECT_EQ(delegate.calls, (std::vector<std::string>{c.call}));
        }
    }
}

// The delegate may answer from inside, and what it throws leaves on_message unchanged.
TEST(transport, delegate_sends_inline_and_its_exception_passes_through) {
    struct answering_delegate_t : recording_delegate_t {
        // Set after construction, because the transport needs the delegate's address first and the
        // delegate needs the transport's.
        ipc_t* transport = nullptr;
        void on_callback_received(std::uint32_t id, vl::Callback) override {
            // Runs while on_message is still on the stack, so the transport must bear a send from
            // inside its own dispatch.
            transport->callback_result(id, from_text<vl::CallbackResult>("return_value: 0"));
        }
        // A logic_error cannot be mistaken for the transport's own "Unexpected message", which is
        // a runtime_error.
        void on_alarm(std::uint32_t, vl::Alarm) override { throw std::logic_error("refused by the engine"); }
    } delegate;
    recording_transport_t transport(&delegate);
    delegate.transport = &transport;
    transport.on_message(from_text<vl::EngineToShell>("session_id: 2 callback { close_win { } }"));
    EXPECT_EQ(transport.sent, (std::vector<std::string>{"session_id: 2 callback_result { return_value: 0 }"}));
    EXPECT_THROW(transport.on_message(from_text<vl::EngineToShell>("session_id: 2 alarm { }")), std::logic_error);
}

// Every name of the two sets is a bytes field of the schemas (a misspelt name would silently
// print file data or show paths as hexadecimal).
TEST(trace_fields, every_name_is_a_bytes_field) {
    // Naming the engine channel's type links its schema into the program.
    ASSERT_NE(tn::channel::engine::Data::descriptor(), nullptr);
    const auto binary = tn::remote_engine::binary_fields();
    const auto paths = tn::remote_engine::path_fields();
    // The fixed counts make a name that is added or dropped show up here, which the lookup of the
    // remaining names would not.
    EXPECT_EQ(binary.size(), 13u);
    EXPECT_EQ(paths.size(), 26u);
    const auto link = tn::remote_engine::make_engine_link_printer();
    const auto channel = tn::remote_engine::make_engine_channel_printer();
    // The list holds pointers into the two printers, so the sets are not copied and the printers
    // must stay alive through the loop.
    for (const auto* set :
         {&link.elided_fields, &link.escaped_fields, &channel.elided_fields, &channel.escaped_fields}) {
        for (const auto& name : *set) {
            SCOPED_TRACE(name);
            // The pool is searched by full dotted name and gives null for an unknown one, so the
            // type may be read only after the check.
            const auto* field = google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(name);
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_BYTES);
        }
    }
    // Two names more than the path fields; the elided set of the channel printer likewise has one
    // more than the binary fields.
    EXPECT_EQ(link.escaped_fields.size(), 28u);
    EXPECT_EQ(channel.elided_fields.size(), 14u);
    EXPECT_FALSE(link.trace_content);
    EXPECT_FALSE(channel.trace_content);
}

TEST(trace_fields, filters_summarise_data_and_show_paths) {
    const auto link = tn::remote_engine::make_engine_link_printer();
    const auto channel = tn::remote_engine::make_engine_channel_printer();
    // The octal escapes give the lone byte e9, which is not valid UTF-8, and the pair c3 a9, which
    // is.
    const auto scan = from_text<vl::ShellToEngine>(
        R"(session_id: 1 call { scan_sparse_file { id: "/tmp/tmp-\351" orig_path: "/home/\303\251" )"
        R"(inode_info { size: 3 timestamp: 0 attributes: 0 } } })");
    // As a path the id stays readable, and bytes outside ASCII appear as \x escapes even where
    // they form valid UTF-8.
    EXPECT_EQ(tn::io::print_message(link, scan),
              R"(session_id: 1 call: { scan_sparse_file: { id: /tmp/tmp-\xe9 orig_path: /home/\xc3\xa9 )"
              R"(inode_info: { size: 3 timestamp: 0 attributes: 0 } } })");
    // The same message through the channel printer: id is not shown as a path there and prints as
    // plain hexadecimal, 2f for the slash, 74 for t and so on, while orig_path looks as before.
    EXPECT_EQ(tn::io::print_message(channel, scan),
              R"(session_id: 1 call: { scan_sparse_file: { id: 2f746d702f746d702de9 orig_path: /home/\xc3\xa9 )"
              R"(inode_info: { size: 3 timestamp: 0 attributes: 0 } } })");

    const auto data =
        from_text<tn::channel::engine::ClientMessage>(R"(aux { id: "\001" data { offset: 0 buf: "secret" } })");
    // Both fields hold bytes, but only the data is cut down to its length: "secret" becomes (6
    // bytes), and the one-byte id prints as 01.
    EXPECT_EQ(tn::io::print_message(channel, data), "aux: { id: 01 data: { offset: 0 buf: (6 bytes) } }");
    const auto read =
        from_text<vl::ShellToEngine>(R"(session_id: 2 callback_result { read_file { buf: "abcd" } return_value: 4 })");
    // The (4 bytes) is the length of "abcd"; the return value of 4 is a field of its own and
    // prints in full.
    EXPECT_EQ(tn::io::print_message(link, read),
              "session_id: 2 callback_result: { read_file: { buf: (4 bytes) } return_value: 4 }");
}

}  // namespace
