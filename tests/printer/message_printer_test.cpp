// The one-line text of messages in debug traces, for a filter with every kind of field.
#include "printer_sample.pb.h"
#include "tn/io/message_printer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fields are listed by their full names, so data has to be named for Sample and for Inner
// separately. Inner's path is not listed and is expected as quoted text, while Sample's path is
// expected with hex escapes and no quotes.
tn::io::message_printer_t sample_filter(bool trace_content) {
    tn::io::message_printer_t filter;
    filter.elided_fields = {"tn.test.Sample.data", "tn.test.Sample.chunks", "tn.test.Sample.items",
                            "tn.test.Sample.tags", "tn.test.Inner.data"};
    filter.escaped_fields = {"tn.test.Sample.path", "tn.test.Sample.label"};
    filter.trace_content = trace_content;
    return filter;
}

// A text that does not parse is recorded as a failure together with the text, but the test goes on
// with whatever was read.
tn::test::Sample parse(const std::string& text) {
    tn::test::Sample message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

struct case_t {
    bool trace_content;
    const char* message;  // text format
    const char* line;
};

TEST(message_printer, lines) {
    // An elided bytes field with one value gives its size and one with several gives the item
    // count, so three chunks of 1, 2 and 3 bytes read "(3 items)". A single tag or item is printed
    // whole. With content traced, elided bytes turn to base64, where "hello" is aGVsbG8=, while
    // raw stays hex in both modes.
    const std::vector<case_t> cases = {
        {false, "", ""},
        {false, R"(name: "a\"b\n")", R"(name: "a\"b\n")"},
        {false, R"(label: "\303\251")", R"(label: "\303\251")"},  // strings are never bytes-escaped
        {false, R"(raw: "\001\253")", "raw: 01ab"},
        {false, R"(path: "a\000\377")", R"(path: a\x00\xff)"},
        {false, R"(path: "x\ny\303\251 ~")", R"(path: x\x0ay\xc3\xa9 ~)"},
        {false, R"(data: "")", "data: (0 bytes)"},
        {false, R"(data: "hello")", "data: (5 bytes)"},
        {false, R"(chunks: "ab")", "chunks: (2 bytes)"},
        {false, R"(chunks: "a" chunks: "bb" chunks: "ccc")", "chunks: (3 items)"},
        {false, R"(tags: "x" tags: "y" tags: "z")", "tags: (3 items)"},
        {false, R"(tags: "x")", R"(tags: "x")"},
        {false, "numbers: 1 numbers: 2", "numbers: 1 numbers: 2"},
        {false, R"(blobs: "\001" blobs: "")", "blobs: 01 blobs: "},
        {false, "inner { }", "inner: {  }"},
        {false, R"(inner { path: "/p" data: "xyz" })", R"(inner: { path: "/p" data: (3 bytes) })"},
        {false, R"(items { } items { path: "q" } items { })", "items: (3 items)"},
        {false, R"(items { path: "q" })", R"(items: { path: "q" })"},
        {false, "colour: GREEN", "colour: GREEN"},
        {false, "flag: false", "flag: false"},
        {false, "big: -5", "big: -5"},
        {false, R"(name: "x" declared_first: 7)", R"(declared_first: 7 name: "x")"},
        {false, R"([tn.test.note]: "n" name: "x")", R"(name: "x")"},
        {true, R"(data: "")", "data: "},
        {true, R"(data: "hello")", "data: aGVsbG8="},
        {true, R"(chunks: "a" chunks: "bb" chunks: "ccc")", "chunks: YQ== chunks: YmI= chunks: Y2Nj"},
        {true, R"(items { } items { path: "q" } items { })", R"(items: {  } items: { path: "q" } items: {  })"},
        {true, R"(inner { data: "xyz" } raw: "\001" path: "\t")", R"(raw: 01 path: \x09 inner: { data: eHl6 })"},
        {true, R"(tags: "x" tags: "y")", R"(tags: "x" tags: "y")"},
    };
    for (const auto& c : cases) {
        // The mode is part of the trace because some messages, such as the one with "hello", occur
        // once with content and once without.
        SCOPED_TRACE(std::string(c.message) + (c.trace_content ? " (content traced)" : ""));
        EXPECT_EQ(tn::io::print_message(sample_filter(c.trace_content), parse(c.message)), c.line);
    }
}

// The same message is printed with and without elision. The size replaces only the data, and the
// path next to it stays complete.
TEST(message_printer, large_elided_field_next_to_a_path) {
    tn::test::Inner message;
    message.set_path("/var/tmp/f");
    message.set_data(std::string(5000, 'z'));
    EXPECT_EQ(tn::io::print_message(sample_filter(false), message), R"(path: "/var/tmp/f" data: (5000 bytes))");
    // The byte 'z' is 0x7a, so 5000 of them make 10000 hex digits, and the full length is expected
    // with nothing cut off.
    std::string all_hex;
    for (int i = 0; i < 5000; ++i) {
        all_hex += "7a";
    }
    // A printer with no settings lists no elided field, so the data comes out as hex rather than
    // as a size or as base64.
    EXPECT_EQ(tn::io::print_message(tn::io::message_printer_t{}, message), R"(path: "/var/tmp/f" data: )" + all_hex);
}

TEST(message_printer, unknown_fields_are_left_out) {
    // The tag bytes 90 03 decode to 400, which is field 50 shifted left by three with wire type 0.
    // Then 0a is field 1 with a length, here 1. The length 6 is passed explicitly and covers both
    // fields.
    tn::test::Sample message;
    // field 50 (varint 1), then name "x"
    ASSERT_TRUE(message.ParseFromString(std::string("\x90\x03\x01\x0a\x01x", 6)));
    EXPECT_EQ(tn::io::print_message(sample_filter(false), message), R"(name: "x")");
}

}  // namespace
