// The C++ schemas against the hand-made wire bytes of golden_bytes.txt (shared with the
// stand-in's test), and values of the suite's enumerations that the daemon does not know.
#include "brannd/golden_rows.hpp"
#include "brannd_tarnd_ipc.pb.h"
#include "se_appinfo.pb.h"
#include "tarnd_appinfo.pb.h"

#include "tn/util/hex.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<google::protobuf::Message> make_message(const std::string& direction) {
    if (direction == "to_brannd") {
        return std::make_unique<vl::TarnD2BranndMessage>();
    }
    return std::make_unique<vl::Brannd2TarnDMessage>();
}

TEST(golden_bytes, every_row_serialises_and_parses) {
    const auto rows = read_golden_rows();
    ASSERT_GE(rows.size(), 20u);
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        auto from_text = make_message(row.direction);
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.text, from_text.get()));
        EXPECT_EQ(tn::util::to_hex(from_text->SerializeAsString()), tn::util::to_hex(row.bytes));

        auto from_wire = make_message(row.direction);
        ASSERT_TRUE(from_wire->ParseFromString(row.bytes));
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_text, *from_wire))
            << from_wire->ShortDebugString();
    }
}

// Numbers of vl.Application and vl.ErrorCode that our enumerations do not declare, in required
// and optional fields, are carried as numbers; only the message tags are checked.
TEST(golden_bytes, undeclared_suite_values_are_carried) {
    struct case_t {
        const char* name;
        std::string bytes;
        bool parses;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        // appinfo { app: 9999 pid: 5 config_revision: 3 exit_code: 250 }
        {"application and exit code", boost::algorithm::unhex(std::string("08043a0ec03e8f4ec83e05d03e03f844fa01")),
         true},
        // error { code: 86 what: "x" }, 86 being no value of vl.ErrorCode
        {"error code", boost::algorithm::unhex(std::string("0803a2060508561201" "78")), true},
        // error { code: -1 }, a negative number takes ten bytes as for an enumeration
        {"negative error code", boost::algorithm::unhex(std::string("0803a2060b08ffffffffffffffffff01")), true},
        // tag: 6 is no value of vl.Brannd2TarnDMessage.MessageTag
        {"unknown tag", boost::algorithm::unhex(std::string("0806")), false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::Brannd2TarnDMessage message;
        EXPECT_EQ(message.ParseFromString(c.bytes), c.parses);
        if (c.parses) {
            EXPECT_EQ(message.SerializeAsString(), c.bytes);
        }
    }

    vl::Brannd2TarnDMessage message;
    ASSERT_TRUE(message.ParseFromString(cases[0].bytes));
    ASSERT_EQ(message.appinfo_size(), 1);
    EXPECT_EQ(message.appinfo(0).app(), 9999);
    EXPECT_EQ(message.appinfo(0).exit_code(), 250);
    ASSERT_TRUE(message.ParseFromString(cases[1].bytes));
    EXPECT_EQ(message.error().code(), 86);
    ASSERT_TRUE(message.ParseFromString(cases[2].bytes));
    EXPECT_EQ(message.error().code(), -1);
}

// A scanning-engine record whose virus base reports an undeclared load result.
TEST(golden_bytes, undeclared_load_result_in_engine_record) {
    vl::AppInfo record;
    record.set_app(vl::APP_SCAN_ENGINE);
    record.set_pid(1);
    auto* base = record.MutableExtension(vl::se_info)->add_virus_base();
    base->set_path("/b");
    base->set_virus_records(1);
    base->set_version(1);
    base->set_timestamp(1);
    base->set_md5("m");
    base->set_load_result(777);

    vl::AppInfo parsed;
    ASSERT_TRUE(parsed.ParseFromString(record.SerializeAsString()));
    EXPECT_EQ(parsed.GetExtension(vl::se_info).virus_base(0).load_result(), 777);
}

}  // namespace
