#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_properties.hpp"
#include "tn/channel/error.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"

#include "tn/channel/channel_properties.pb.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace tn::channel;

TEST(channel_descriptor, the_four_kinds_and_their_properties_on_the_wire) {
    struct case_t {
        const channel_descriptor_t& descriptor;
        const char* type_name;
        const char* version;
        const char* properties_hex;
    };
    const case_t cases[] = {
        {engine_channel, "engine@tarnd.example", "3.2", "08031002"},
        {file_channel, "file@tarnd.example", "1.0", "08011000"},
        {url_channel, "url@tarnd.example", "1.0", "08011000"},
        {update_channel, "update@tarnd.example", "1.0", "08011000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_name);
        EXPECT_EQ(c.descriptor.type_name, c.type_name);
        EXPECT_EQ(format_version(c.descriptor), c.version);
        EXPECT_EQ(tn::util::to_hex(make_client_properties(c.descriptor)), c.properties_hex);
        EXPECT_EQ(tn::util::to_hex(make_uplink_properties(c.descriptor)), c.properties_hex);
    }
    EXPECT_EQ(format_version({"x", 12, 345}), "12.345");
}

std::string properties(std::optional<std::uint32_t> major, std::optional<std::uint32_t> minor) {
    ClientChannelProperties p;
    if (major) {
        p.set_version_major(*major);
    }
    if (minor) {
        p.set_version_minor(*minor);
    }
    return p.SerializeAsString();
}

// Expects a refusal of `value` with `text`, or acceptance when value is 0.
void expect_result(const std::exception_ptr& result, int value, const std::string& text) {
    if (value == 0) {
        EXPECT_FALSE(result) << tn::util::exception_message(result);
        return;
    }
    ASSERT_TRUE(result);
    try {
        std::rethrow_exception(result);
    } catch (const tn::util::exception_t& e) {
        EXPECT_EQ(&e.code().category(), &tn::link::refusal_category());
        EXPECT_EQ(e.code().value(), value);
        EXPECT_EQ(e.what(), text);
    } catch (...) {
        ADD_FAILURE() << "not a tn::util::exception_t";
    }
}

TEST(version_rule, both_sides_name_the_uplink_first) {
    const std::string invalid = "channel type specific data invalid";
    const std::string garbage("\xff\xff\xff", 3);
    const std::string truncated("\x08", 1);
    struct case_t {
        const char* name;
        channel_descriptor_t uplink;
        channel_descriptor_t client;
        std::string client_sends;  // checked by the uplink
        std::string uplink_sends;  // checked by the client
        int value;
        std::string text;  // the same on both sides
    };
    // clang-format off
    const case_t cases[] = {
        {"3.7 meets 3.2", {"e", 3, 2}, {"e", 3, 7}, properties(3, 7), properties(3, 2), 0, ""},
        {"unknown field ignored", {"e", 3, 2}, {"e", 3, 7}, properties(3, 7) + std::string("\x18\x05", 2),
         properties(3, 2) + std::string("\x18\x05", 2), 0, ""},
        {"major only on 1.0", {"e", 1, 0}, {"e", 1, 0}, properties(1, std::nullopt), properties(1, std::nullopt), 0,
         ""},
        {"1.0 meets 2.0", {"e", 2, 0}, {"e", 1, 0}, properties(1, 0), properties(2, 0), 2,
         "incompatible protocol versions: uplink 2.0 client 1.0"},
        {"2.0 meets 3.2", {"e", 3, 2}, {"e", 2, 0}, properties(2, 0), properties(3, 2), 2,
         "incompatible protocol versions: uplink 3.2 client 2.0"},
        {"major only on 2.0", {"e", 2, 0}, {"e", 1, 0}, properties(1, std::nullopt), properties(2, std::nullopt), 2,
         "incompatible protocol versions: uplink 2.0 client 1.0"},
        {"empty", {"e", 1, 0}, {"e", 1, 0}, "", "", 1, invalid},
        {"minor only", {"e", 0, 0}, {"e", 0, 0}, properties(std::nullopt, 0), properties(std::nullopt, 0), 1,
         invalid},
        {"not protobuf", {"e", 1, 0}, {"e", 1, 0}, garbage, garbage, 1, invalid},
        {"truncated", {"e", 1, 0}, {"e", 1, 0}, truncated, truncated, 1, invalid},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(check_client_properties(c.uplink, boost::asio::buffer(c.client_sends)), c.value, c.text);
        expect_result(check_uplink_properties(c.client, boost::asio::buffer(c.uplink_sends)), c.value, c.text);
    }
}

TEST(version_rule, accepts_what_the_other_side_makes) {
    for (const auto* descriptor : {&engine_channel, &file_channel, &url_channel, &update_channel}) {
        EXPECT_FALSE(check_client_properties(*descriptor, boost::asio::buffer(make_client_properties(*descriptor))));
        EXPECT_FALSE(check_uplink_properties(*descriptor, boost::asio::buffer(make_uplink_properties(*descriptor))));
    }
}

}  // namespace
