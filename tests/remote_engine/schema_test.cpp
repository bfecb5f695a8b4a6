// The schemas of the remote engine protocol, the engine channel and the scanning engine's
// client protocol against the hand-made wire bytes of golden_bytes.txt, checked from outside
// with `protoc --decode_raw`.
#include "orlagent_appinfo.pb.h"
#include "remote_engine.pb.h"
#include "se_client_ipc.pb.h"
#include "tn/channel/engine/protocol.pb.h"

#include "tn/util/hex.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string.hpp>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Golden rows tie a message type to its text form, its wire bytes and the matching protoc output.
// read_golden_rows loads them from the source tree, make_message turns a type name into an empty
// message, and the first test then compares text, bytes and protoc output in both directions. A
// later test picks rows by name with row_named to look at single fields, while the rest work on
// literal hex, defaults and descriptors without the golden file. The tests share no objects;
// decode_raw alone writes a file, and it removes that file after use.
struct golden_row_t {
    std::string type;
    std::string name;
    std::string text;
    // Raw wire bytes, already decoded from the hexadecimal of the file, so zero bytes may occur
    // inside.
    std::string bytes;
    std::string raw;  // protoc --decode_raw, lines joined by blanks
};

std::vector<golden_row_t> read_golden_rows() {
    std::ifstream file(std::filesystem::path(TARND_SOURCE_DIR) / "tests/remote_engine/golden_bytes.txt");
    std::vector<golden_row_t> rows;
    for (std::string line; std::getline(file, line);) {
        // The # must stand in the first column: after leading blanks it would be taken as a row
        // and reported as bad.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> parts;
        // There is no escape for the bar, so one inside a text column gives a sixth part and the
        // row is refused below. An empty column still counts as a part.
        boost::split(parts, line, boost::is_any_of("|"));
        for (auto& part : parts) {
            boost::trim(part);
        }
        if (parts.size() != 5) {
            // Marks the running test as failed without stopping it, so the rows after a bad one
            // are still read and checked.
            ADD_FAILURE() << "bad golden row: " << line;
            continue;
        }
        // The file may group its digits, as in "08 01". unhex throws on a blank, so the blanks go
        // first.
        boost::erase_all(parts[3], " ");
        rows.push_back({parts[0], parts[1], parts[2], boost::algorithm::unhex(parts[3]), parts[4]});
    }
    return rows;
}

// The generated prototypes of the top-level types of the rows (naming them here also links
// their schemas into the program).
std::unique_ptr<google::protobuf::Message> make_message(const std::string& type) {
    // The default instances outlive the call, so plain pointers are enough. A row of a type that
    // is not listed here fails its test, so a new type needs an entry.
    const std::vector<const google::protobuf::Message*> prototypes = {
        &vl::ShellToEngine::default_instance(),
        &vl::EngineToShell::default_instance(),
        &vl::ScanOptions::default_instance(),
        &tn::channel::engine::ClientMessage::default_instance(),
        &tn::channel::engine::UplinkMessage::default_instance(),
        &se::ClientMessage::default_instance(),
        &se::ServerMessage::default_instance(),
        &vl::OrlAgentAppInfo::default_instance(),
        &vl::AppInfo::default_instance(),
    };
    for (const auto* prototype : prototypes) {
        // The full name is the dotted schema name, such as se.ServerMessage, not the C++ spelling
        // with colons.
        if (prototype->GetDescriptor()->full_name() == type) {
            return std::unique_ptr<google::protobuf::Message>(prototype->New());
        }
    }
    ADD_FAILURE() << "no message type " << type;
    // An unknown type still yields a message, not null, because the callers dereference the result
    // without a check. The failure is already recorded.
    return std::make_unique<vl::ShellToEngine>();
}

// `protoc --decode_raw` of the bytes, its lines trimmed and joined by single blanks.
std::string decode_raw(const std::string& bytes) {
    // A name of this process's own: other test programs may run the same case meanwhile.
    const auto path =
        std::filesystem::path(::testing::TempDir()) / ("remote_engine_golden." + std::to_string(::getpid()) + ".bin");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before protoc opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    FILE* pipe = ::popen(("protoc --decode_raw < " + path.string()).c_str(), "r");
    // Null means that the pipe or the process could not be made. A missing protoc is not seen
    // here, since the shell itself starts; it shows in the exit status below.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run protoc";
        return {};
    }
    std::vector<std::string> lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        // Trimming drops the newline and the indentation of nested fields, so "1: 7", "2 {", "  1:
        // 8", "}" end up as "1: 7 2 { 1: 8 }".
        lines.push_back(boost::trim_copy(std::string(buffer)));
    }
    // pclose waits for the command to end, so the file is removed only after protoc has read it.
    // Bytes that protoc cannot decode give a status other than zero.
    EXPECT_EQ(::pclose(pipe), 0);
    std::filesystem::remove(path);
    return boost::join(lines, " ");
}

TEST(schema, every_golden_row_matches_its_text_and_protoc) {
    const auto rows = read_golden_rows();
    // A file that cannot be opened gives no rows, and the loop would then pass without checking
    // anything. The lower bound turns that into a failure.
    ASSERT_GE(rows.size(), 30u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto from_text = make_message(row.type);
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.text, from_text.get()));
        // Compared as hexadecimal so that a mismatch prints readable digits.
        EXPECT_EQ(tn::util::to_hex(from_text->SerializeAsString()), tn::util::to_hex(row.bytes));

        // A second, separate message: the check above proves only writing, this one proves
        // reading.
        auto from_wire = make_message(row.type);
        ASSERT_TRUE(from_wire->ParseFromString(row.bytes));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_text, *from_wire))
            << from_wire->ShortDebugString();
        // Byte for byte again, undeclared enumeration numbers included.
        EXPECT_EQ(tn::util::to_hex(from_wire->SerializeAsString()), tn::util::to_hex(row.bytes));

        EXPECT_EQ(decode_raw(row.bytes), row.raw);
    }
}

// The result points into rows, so the caller must keep the vector alive. Of two rows with the same
// name the first wins. A missing name throws, which ends the test as failed, as there is no row to
// return.
const golden_row_t& row_named(const std::vector<golden_row_t>& rows, const std::string& name) {
    for (const auto& row : rows) {
        if (row.name == name) {
            return row;
        }
    }
    throw std::runtime_error("no golden row " + name);
}

// Numbers that the enumerations of scan errors, virus kinds, archive kinds, the agent's
// errors and configuration modes do not declare reach the reader as those numbers.
TEST(schema, undeclared_enumeration_numbers_read_as_numbers) {
    const auto rows = read_golden_rows();

    vl::EngineToShell report;
    ASSERT_TRUE(report.ParseFromString(row_named(rows, "report_with_undeclared_numbers").bytes));
    const auto& scan_report = report.call_result().scan_sparse_file().scan_report();
    // With a closed enumeration the parser would put 555 among the unknown fields and error()
    // would return its default, so this shows that the number itself gets through.
    EXPECT_EQ(scan_report.error(), 555);
    EXPECT_EQ(scan_report.virus(0).type(), 42);
    EXPECT_EQ(scan_report.archive().type(), 9);

    vl::EngineToShell part;
    ASSERT_TRUE(part.ParseFromString(row_named(rows, "part_with_undeclared_numbers").bytes));
    EXPECT_EQ(part.call_result_part().parted_scan_report(0).error(), 999u);
    EXPECT_EQ(part.call_result_part().parted_scan_report(0).virus(0).type(), 77u);

    vl::EngineToShell alarm;
    ASSERT_TRUE(alarm.ParseFromString(row_named(rows, "alarm_parted_undeclared_archive").bytes));
    EXPECT_EQ(alarm.alarm().parted_scan_report(0).archive().type(), 12);

    vl::AppInfo record;
    ASSERT_TRUE(record.ParseFromString(row_named(rows, "orlagent_undeclared_numbers").bytes));
    // The agent's record is an extension of AppInfo. Without its generated code in the program the
    // parser would not know it, and GetExtension would give an empty record.
    const auto& agent = record.GetExtension(vl::orlagent_info);
    EXPECT_EQ(agent.config_mode(), 7);
    EXPECT_EQ(agent.log(0).error(), 99);
    EXPECT_EQ(agent.station().id(), "x");
}

// Message tags stay closed: an undeclared tag leaves the required field unset and the
// message does not parse; an undeclared priority reads as absent.
TEST(schema, closed_enumerations_refuse_undeclared_values) {
    struct case_t {
        const char* name;
        std::unique_ptr<google::protobuf::Message> message;
        std::string hex;
        bool parses;
    };
    // Filled by push_back because a case owns its message through unique_ptr, and a braced list of
    // cases would have to copy them.
    std::vector<case_t> cases;
    // The byte 08 is the key of field 1 as a varint (1 * 8 + 0), so 0809 sets the tag to 9.
    cases.push_back({"client tag 9", std::make_unique<se::ClientMessage>(), "0809", false});
    cases.push_back({"server tag 1 (no such tag)", std::make_unique<se::ServerMessage>(), "0801", false});
    cases.push_back({"client tag REMOTE_SHELL_MESSAGE", std::make_unique<se::ClientMessage>(), "0805", true});
    cases.push_back({"server tag REMOTE_ENGINE_MESSAGE", std::make_unique<se::ServerMessage>(), "0806", true});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message->ParseFromString(boost::algorithm::unhex(c.hex)), c.parses);
    }

    se::ClientMessage message;
    // 0801 is a valid tag, and 28 is the key of field 5 as a varint (5 * 8 + 0), followed by the
    // value 9.
    ASSERT_TRUE(message.ParseFromString(boost::algorithm::unhex(std::string("08012809"))));  // priority 9
    // Unlike the tag, the priority is not required, so the parse succeeds. The 9 goes to the
    // unknown fields and the getter falls back to the default.
    EXPECT_FALSE(message.has_priority());
    EXPECT_EQ(message.priority(), se::MEDIUM);
}

TEST(schema, empty_scan_options_read_their_defaults) {
    const vl::ScanOptions options;
    // A limit that the sender leaves out reads as 2^64 - 1 where this value is expected, not as
    // zero.
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(options.scan_timeout_ms(), 0u);
    EXPECT_FALSE(options.cure());
    EXPECT_TRUE(options.heuristic_analysis());
    EXPECT_EQ(options.packer_max_level(), 8u);
    EXPECT_EQ(options.archive_max_level(), 8u);
    EXPECT_EQ(options.mail_max_level(), 8u);
    EXPECT_EQ(options.container_max_level(), 8u);
    EXPECT_EQ(options.max_compression_ratio(), 500u);
    EXPECT_FALSE(options.list_clean_items());
    EXPECT_FALSE(options.shell_trace());
    EXPECT_EQ(options.exec_container_max_size(), 0u);
    EXPECT_EQ(options.max_archive_size(), largest);
    EXPECT_EQ(options.compression_ratio_threshold(), 0u);
    EXPECT_EQ(options.max_size_to_extract(), largest);
    EXPECT_FALSE(options.report_component_info());
    EXPECT_EQ(options.info_interval_ms(), 0u);
    EXPECT_EQ(options.archive_limit_size(), 0);
    // A size of zero shows that the values above come from the schema and are not stored in the
    // message or sent.
    EXPECT_EQ(options.ByteSizeLong(), 0u);

    // These settings are declared a second time in the client protocol, so their defaults must be
    // kept equal to those of ScanOptions.
    const se::ScanFileRequest request;
    EXPECT_TRUE(request.heuristic_analysis());
    EXPECT_EQ(request.max_compression_ratio(), 500u);
    EXPECT_EQ(request.max_size_to_extract(), largest);
    EXPECT_EQ(vl::Disk().sector_size(), 512u);
}

// A kind's number is the number of its result and of its flag, under the same name; so is
// a call's number the number of its result.
TEST(schema, kinds_share_numbers_with_their_results_and_flags) {
    const auto* callback = vl::Callback::descriptor();
    const auto* callback_result = vl::CallbackResult::descriptor();
    const auto* supported = vl::SupportedCallbacks::descriptor();
    ASSERT_EQ(callback->oneof_decl(0)->field_count(), 56);
    // One flag more than there are kinds in the oneof. The loop below goes from kinds to flags and
    // would not notice an extra flag, hence the count.
    EXPECT_EQ(supported->field_count(), 57);
    for (int i = 0; i < callback->field_count(); ++i) {
        const auto* kind = callback->field(i);
        SCOPED_TRACE(kind->name());
        const auto* flag = supported->FindFieldByName(kind->name());
        // The lookup gives null for a missing name, so the test must stop here before the pointer
        // is used.
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(flag->number(), kind->number());
        EXPECT_EQ(flag->type(), google::protobuf::FieldDescriptor::TYPE_BOOL);
    }
    EXPECT_EQ(supported->FindFieldByName("print_dump")->number(), 62);
    for (int i = 0; i < callback_result->field_count(); ++i) {
        const auto* result = callback_result->field(i);
        SCOPED_TRACE(result->name());
        // The return value has no kind to be paired with, so its number is checked on its own and
        // the lookup is skipped.
        if (result->name() == "return_value") {
            EXPECT_EQ(result->number(), 500);
            continue;
        }
        // The search goes from results to kinds: a result without a kind fails, while a kind
        // without a result passes.
        const auto* kind = callback->FindFieldByName(result->name());
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->number(), result->number());
    }

    const auto* call = vl::Call::descriptor();
    const auto* call_result = vl::CallResult::descriptor();
    // The count catches an added or removed call, which the loop over the results could miss.
    EXPECT_EQ(call->field_count(), 15);
    for (int i = 0; i < call_result->field_count(); ++i) {
        const auto* result = call_result->field(i);
        SCOPED_TRACE(result->name());
        if (result->name() == "return_value") {
            EXPECT_EQ(result->number(), 500);
            continue;
        }
        const auto* kind = call->FindFieldByName(result->name());
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->number(), result->number());
    }
}

}  // namespace
