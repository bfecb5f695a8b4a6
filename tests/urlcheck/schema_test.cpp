// The URL checker's schemas against protoc's own reading of the wire bytes, and values that
// the receiver's enumerations do not know.
#include "support/decode_raw.hpp"
#include "url_category.pb.h"
#include "urlcheck_client_ipc.pb.h"

#include "cf/error.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include <string>
#include <vector>

namespace {

template <typename Message>
Message from_text(const std::string& text) {
    Message message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

std::string unhex(const std::string& hex) { return boost::algorithm::unhex(hex); }

TEST(urlcheck_schema, messages_have_the_wire_numbers_and_types) {
    struct case_t {
        const char* name;
        std::string payload;
        const char* decoded;
    };
    const std::vector<case_t> cases = {
        {"raw request",
         from_text<uc::ClientMessage>(
             R"(tag: CHECK_URL_REQUEST serial: 300 raw_url: "http://a/" addresses { ip { address: "198.51.100.7" } ip { address: "::1" } })")
             .SerializeAsString(),
         "1: 1\n2: 300\n3: \"http://a/\"\n5 {\n  1 {\n    1: \"198.51.100.7\"\n  }\n  1 {\n    1: \"::1\"\n  }\n}\n"},
        {"decoded request with categories",
         from_text<uc::ClientMessage>(
             R"(tag: CHECK_URL_REQUEST serial: 1 decoded_url { path: "/p" host: "h" parameters { name: "q" value: "v" } } categories: UC_ADULT_CONTENT categories: UC_BLACK_LIST)")
             .SerializeAsString(),
         "1: 1\n2: 1\n4 {\n  1: \"/p\"\n  2: \"h\"\n  3 {\n    1: \"q\"\n    2: \"v\"\n  }\n}\n6: 3\n6: 20\n"},
        {"answer",
         from_text<uc::ServerMessage>(
             R"(tag: CHECK_URL_RESPONSE serial: 7 url_result { error: 0 categories: UC_JOBS categories: UC_OWNERS_NOTICE piracy_legal_url: "l" })")
             .SerializeAsString(),
         "1: 1\n2: 7\n3 {\n  1: 0\n  2: 17\n  2: 13\n  3: \"l\"\n}\n"},
        {"failed answer",
         from_text<uc::ServerMessage>(R"(tag: CHECK_URL_RESPONSE serial: 2 url_result { error: 116 })")
             .SerializeAsString(),
         "1: 1\n2: 2\n3 {\n  1: 116\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protoc_decode_raw(c.payload), c.decoded);
    }
}

TEST(urlcheck_schema, category_texts_and_gaps) {
    struct case_t {
        int value;
        const char* text;  // null: no such category
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {1, "Known infection source"}, {13, "Copyright owner's notice"}, {16, "Cryptocurrency mining pools"},
        {17, "Jobs"},                  {18, nullptr},                     {19, nullptr},
        {20, "Black list"},            {0, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto* value = vl::UrlCategory_descriptor()->FindValueByNumber(c.value);
        if (!c.text) {
            EXPECT_EQ(value, nullptr);
            continue;
        }
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(cf_enum_value_text(value), c.text);
    }
}

// An error code this daemon does not know is carried as a number; a category it does not know
// is dropped from the field without failing the message, yet written again (after the known
// ones); a tag it does not know fails the parse.
TEST(urlcheck_schema, undeclared_values) {
    struct case_t {
        const char* name;
        std::string payload;
        bool parses;
        int error;
        std::vector<int> categories;
        std::string reserialised;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        // tag: 1 serial: 1 url_result { error: 250 }
        {"undeclared error code", unhex("080110011a0308fa01"), true, 250, {}, unhex("080110011a0308fa01")},
        // tag: 1 serial: 1 url_result { error: 0 categories: 3 categories: 18 categories: 5 }
        {"undeclared category", unhex("080110011a080800100310121005"), true, 0, {3, 5},
         unhex("080110011a080800100310051012")},
        // tag: 2 serial: 1 url_result { error: 0 }
        {"undeclared tag", unhex("080210011a020800"), false, 0, {}, {}},
        // serial: 1 url_result { error: 0 }
        {"no tag", unhex("10011a020800"), false, 0, {}, {}},
        // tag: 1 serial: 1 url_result { categories: 3 }
        {"result without error", unhex("080110011a021003"), false, 0, {}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uc::ServerMessage message;
        ASSERT_EQ(message.ParseFromString(c.payload), c.parses);
        if (!c.parses) {
            continue;
        }
        EXPECT_EQ(message.url_result().error(), c.error);
        EXPECT_EQ(std::vector<int>(message.url_result().categories().begin(), message.url_result().categories().end()),
                  c.categories);
        EXPECT_EQ(boost::algorithm::hex(message.SerializeAsString()), boost::algorithm::hex(c.reserialised));
    }
}

}  // namespace
