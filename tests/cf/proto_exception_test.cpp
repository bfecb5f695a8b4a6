// vl.Error messages turned into exceptions and texts, including codes the enumeration lacks.
#include "cf/proto_exception.hpp"
#include "error.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(proto_exception, from_error) {
    struct case_t {
        const char* name;
        bool has_code;
        int code;
        const char* what;  // null: absent
        bool null;
        const char* text;
    };
    const std::vector<case_t> cases = {
        {"success drops the text", true, 0, "ignored", true, ""},
        {"no code", false, 0, nullptr, true, ""},
        {"lex text", true, 119, nullptr, false, "ScanEngine is not available"},
        {"own text wins", true, 119, "Socket gone", false, "Socket gone"},
        {"empty own text", true, 102, "", false, ""},
        {"declared without lex", true, 85, nullptr, false, "EC_RESERVED_85"},
        {"undeclared number", true, 200, nullptr, false, "200"},
        {"negative number", true, -3, nullptr, false, "-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vl::Error error;
        if (c.has_code) {
            error.set_code(c.code);
        }
        if (c.what) {
            error.set_what(c.what);
        }
        const auto exception = vl::cf_exception_from_error(error);
        ASSERT_EQ(exception == nullptr, c.null);
        if (!exception) {
            continue;
        }
        try {
            std::rethrow_exception(exception);
        } catch (const vl::cf_proto_exception_t& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(proto_exception, error_code_text) {
    EXPECT_EQ(vl::cf_error_code_text(0), "Success");
    EXPECT_EQ(vl::cf_error_code_text(107), "Process terminated by signal");
    EXPECT_EQ(vl::cf_error_code_text(39), "39");
    EXPECT_EQ(vl::cf_enum_value_text(vl::ErrorCode_descriptor()->FindValueByNumber(90)), "EC_RESERVED_90");
}

}  // namespace
