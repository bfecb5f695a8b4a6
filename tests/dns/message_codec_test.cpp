// The wire codec: bounded reading and writing, names with compression pointers, the two
// name comparisons, messages with their sections and the response-code category.
#include "dns/wire.hpp"
#include "vl/dns/dname.hpp"
#include "vl/dns/error.hpp"
#include "vl/dns/message.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vl::dns::bytes_t;

// The comparison covers value and category together, so an error with the same number from another
// category, such as a system error, does not count as a format error.
bool is_format_error(const boost::system::system_error& error) {
    return error.code() == vl::dns::make_error_code(vl::dns::rcode_t::format_error);
}

// The label bytes of a name made of `labels` labels of `size` bytes each.
std::string labels_hex(int labels, int size) {
    // Only the length bytes and the label bytes are produced. The closing root label "00" is left
    // out so that callers can join several runs, as in labels_hex(3, 63) + labels_hex(1, 61) +
    // "00".
    std::string hex;
    char length[4];
    for (int i = 0; i < labels; ++i) {
        // Two hex digits and the terminating null need three chars. A size of 63 gives "3f", the
        // longest label the codec accepts.
        std::snprintf(length, sizeof length, "%02x", size);
        hex += length;
        for (int j = 0; j < size; ++j) {
            hex += "61";
        }
    }
    return hex;
}

// The text counterpart of labels_hex: each label is followed by a dot, so name_of(3, 63) is 192
// characters and more labels can be appended directly. Zero labels give an empty string, not ".".
std::string name_of(int labels, int size) {
    std::string name;
    for (int i = 0; i < labels; ++i) {
        name += std::string(size, 'a') + ".";
    }
    return name;
}

TEST(dns_error_category, texts) {
    const auto& category = vl::dns::error_category();
    EXPECT_STREQ(category.name(), "vl::dns::rcode_t");
    // Known codes are mixed with the gaps beside them: 10 is named but 11 is not, 23 is named but
    // 24 is not. The fallback text pads the hex value to two columns with a space, so 11 becomes
    // "0x b", while 256 simply widens to "0x100".
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "No Error (ERR_OK, NoError)"},
        {1, "Format Error (ERR_BAD_FORMAT, FormErr)"},
        {3, "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)"},
        {10, "Name not contained in zone (ERR_NOT_ZONE, NotZone)"},
        {11, "Unknown (0x b)"},
        {16, "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)"},
        {23, "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)"},
        {24, "Unknown (0x18)"},
        {255, "Unknown (0xff)"},
        {256, "Unknown (0x100)"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(category.message(value), text) << value;
    }
    // NOERROR has to convert to false, because callers test an error_code as a bool to learn
    // whether a question succeeded. A non-zero code such as name_error converts to true.
    EXPECT_FALSE(vl::dns::make_error_code(vl::dns::rcode_t::no_error));
    EXPECT_TRUE(vl::dns::make_error_code(vl::dns::rcode_t::name_error));
}

TEST(dns_decoder, bounds_and_parts) {
    // One length byte of 2 with its two-byte part, then a 32-bit 3, then a last byte: eight bytes
    // in all. The 32-bit 3 serves twice, as a plain number here and as a part length further down.
    const bytes_t bytes = from_hex("02 0a0b 00000003 ff");
    vl::dns::decoder_t decoder(bytes);
    decoder.read_part8([](vl::dns::decoder_t& part) {
        EXPECT_EQ(part.read_u8(), 0x0a);  // the part's second byte is left unread
    });
    // The outer decoder moves past the whole part however much of it the callback read: 1 length
    // byte + 2 part bytes = 3, although only 0x0a was consumed.
    EXPECT_EQ(decoder.offset(), 3u);
    EXPECT_EQ(decoder.read_u32(), 3u);
    // A copy has a position of its own, which makes it usable for looking ahead: reading 0xff
    // through it leaves the original with its one byte still unread.
    vl::dns::decoder_t ahead = decoder;
    EXPECT_EQ(ahead.read_u8(), 0xff);
    EXPECT_EQ(decoder.remaining(), 1u);
    // A read that does not fit throws before moving. One byte is left, two are wanted, and the
    // count of remaining bytes is the same afterwards.
    EXPECT_THROW(decoder.read_u16(), boost::system::system_error);
    EXPECT_EQ(decoder.remaining(), 1u);
    decoder.skip(0);
    EXPECT_THROW(decoder.skip(2), boost::system::system_error);

    // The part holds 2 bytes while the outer decoder still has 5 more after it. The 4-byte read
    // must fail at the end of the part and not run on into the bytes that follow.
    vl::dns::decoder_t parts(bytes);
    // A callback reading past its part, and a part longer than the bytes left.
    EXPECT_THROW(parts.read_part8([](vl::dns::decoder_t& part) { part.read_u32(); }), boost::system::system_error);
    vl::dns::decoder_t overrun(bytes);
    // From offset 3 the length reads as 3, but only the byte ff is left after it. The length
    // itself is checked, so the call throws even though the callback reads nothing.
    overrun.skip(3);
    EXPECT_THROW(overrun.read_part32([](vl::dns::decoder_t&) {}), boost::system::system_error);
}

TEST(dns_encoder, bounds_and_parts) {
    // Exactly enough room: 2 length bytes, 2 part bytes and 4 for the 32-bit number. The next
    // write therefore meets a full buffer.
    bytes_t buffer(8);
    vl::dns::encoder_t encoder(buffer);
    // The length comes first on the wire but is known only once the callback has returned. It
    // counts the part's own bytes, 2 here, and not the two length bytes.
    encoder.write_part16([](vl::dns::encoder_t& part) {
        part.write_u8(0x61);
        part.write_u8(0x62);
    });
    encoder.write_u32(0x01020304);
    EXPECT_EQ(buffer, from_hex("0002 6162 01020304"));
    // Running out of room is a std::overflow_error, a different type from the system_error that
    // reports bad data. Message encoding relies on the difference: lack of room leads to
    // truncation, a bad name to a failure.
    try {
        encoder.write_u8(0);
        FAIL();
    } catch (const std::overflow_error& error) {
        EXPECT_STREQ(error.what(), "overflow");
    }

    bytes_t small(5);
    vl::dns::encoder_t limited(small);
    // A sub-encoder gets the smaller of the size asked for and the room left. Asking for 3 takes
    // nothing from the parent, which is why the request for 30 afterwards still yields the full 5.
    EXPECT_EQ(limited.sub(3).remaining(), 3u);
    EXPECT_EQ(limited.sub(30).remaining(), 5u);
    // The length byte takes 1 of the 5 bytes, so the part can hold 4. The 32-bit write fills it
    // and the one after it overflows.
    EXPECT_THROW(limited.write_part8([](vl::dns::encoder_t& part) {
        part.write_u32(0);
        part.write_u8(0);
    }),
                 std::overflow_error);
}

// Names read at offset `start` of the bytes, or the format error.
TEST(dns_names, decode) {
    // Pointers count from the start of the message. With twelve bytes in front, the first name
    // lies at offset 12 and "c00c" points to it, as in a real message.
    const std::string header = "0000 0000 0000 0000 0000 0000 ";  // 12 bytes
    struct case_t {
        std::string hex;
        std::size_t start;
        std::optional<std::string> expected;  // none: format error
        std::size_t end;                      // decoder offset after the name
    };
    // The pointer made in round i lies at offset 15 + 2 * i. Round 0 points to the name at 12,
    // round 1 to 15, round 2 to 17, and the tenth, at 33, to 31. Starting there takes ten jumps to
    // reach "a.".
    std::string ten_pointers;  // offset 12: a.; then pointers at 15, 17, ... each to the one before
    ten_pointers = header + "0161 00";
    for (int i = 0; i < 10; ++i) {
        char pointer[8];
        std::snprintf(pointer, sizeof pointer, "c0%02x", i == 0 ? 12 : 15 + 2 * (i - 1));
        ten_pointers += pointer;
    }
    // The size limit is tested from both sides: three labels of 63 take 3 * 64 = 192 bytes, one of
    // 61 takes 62, and the root label 1, which makes 255; one more byte is refused. After a
    // pointer the decoder stands behind its two bytes, not behind the name it leads to: 17 + 2 + 2
    // = 21 for "a.xyz.". A pointer to itself has to end in an error and not in an endless loop.
    const std::vector<case_t> cases = {
        {"00", 0, ".", 1},
        {"0161 0162 0163 00", 0, "a.b.c.", 7},
        {labels_hex(3, 63) + labels_hex(1, 61) + "00", 0, name_of(3, 63) + name_of(1, 61), 255},
        {labels_hex(3, 63) + labels_hex(1, 62) + "00", 0, std::nullopt, 0},  // 256 bytes
        {"40" + std::string(128, '6') + "00", 0, std::nullopt, 0},           // length 64: top bits 01
        {"80 00", 0, std::nullopt, 0},                                       // top bits 10
        {"03 6162", 0, std::nullopt, 0},                                     // label cut short
        {"0161", 0, std::nullopt, 0},                                        // no root label
        {header + "0378797a 00 0161 c00c", 17, "a.xyz.", 21},                // pointer to offset 12
        {header + "c00c", 12, std::nullopt, 0},                              // pointer to itself
        {"0161 c004", 0, std::nullopt, 0},                                   // pointer at the end
        {"0161 c005", 0, std::nullopt, 0},                                   // pointer past the end
        {"0161 ff ff", 0, std::nullopt, 0},                                  // pointer far past
        {ten_pointers, 15 + 2 * 9, "a.", 15 + 2 * 10},                       // 10 pointers
    };
    for (const auto& c : cases) {
        const bytes_t bytes = from_hex(c.hex);
        vl::dns::decoder_t decoder(bytes);
        decoder.skip(c.start);
        // The old content shows that decoding replaces the string and does not append to it;
        // otherwise the first case would give "stale.".
        std::string name = "stale";
        if (!c.expected) {
            try {
                vl::dns::dname_decode(decoder, name);
                // ADD_FAILURE records the failure and lets the loop go on, where FAIL would leave
                // the test and hide the remaining cases.
                ADD_FAILURE() << "decoded " << c.hex << " as " << name;
            } catch (const boost::system::system_error& error) {
                EXPECT_TRUE(is_format_error(error)) << c.hex;
            }
            continue;
        }
        vl::dns::dname_decode(decoder, name);
        EXPECT_EQ(name, *c.expected) << c.hex;
        EXPECT_EQ(decoder.offset(), c.end) << c.hex;
    }

    // Eleven pointers in a chain are refused.
    std::string eleven = ten_pointers + "c0" + "21";  // offset 33 points to the 10th pointer at 31
    const bytes_t bytes = from_hex(eleven);
    vl::dns::decoder_t decoder(bytes);
    // The appended pointer lies at offset 35, right after the ten, and its 0x21 is 33, the place
    // of the tenth. Decoding from here would take eleven jumps, one more than the last case above
    // was allowed.
    decoder.skip(35);
    std::string name;
    EXPECT_THROW(vl::dns::dname_decode(decoder, name), boost::system::system_error);
}

TEST(dns_names, skip_stops_after_the_first_pointer) {
    // The first name is bytes 0 to 2. The second starts at 3 with the label "b" and ends with a
    // pointer at 5 and 6, so skipping it must stop at 7, in front of ff. Following the pointer
    // instead would end at 3, inside bytes already passed.
    const bytes_t bytes = from_hex("0161 00 0162 c000 ff");
    vl::dns::decoder_t decoder(bytes);
    decoder.skip(3);
    vl::dns::dname_skip(decoder);
    EXPECT_EQ(decoder.offset(), 7u);
    vl::dns::decoder_t plain(bytes);
    vl::dns::dname_skip(plain);
    EXPECT_EQ(plain.offset(), 3u);
}

TEST(dns_names, encode) {
    struct case_t {
        std::string name;
        std::optional<std::string> expected_hex;  // none: format error
    };
    // A single trailing dot makes no difference, and both "" and "." stand for the root. Any other
    // empty label is refused, be it leading, in the middle, or before the final dot as in "a..".
    // The limits match those of decoding: 63 bytes for a label and 255 for the whole name, length
    // bytes and root included.
    const std::vector<case_t> cases = {
        {"", "00"},
        {".", "00"},
        {"a.b.c", "0161 0162 0163 00"},
        {"a.b.c.", "0161 0162 0163 00"},
        {".a", std::nullopt},
        {"a..b", std::nullopt},
        {"a..", std::nullopt},
        {std::string(63, 'a'), labels_hex(1, 63) + "00"},
        {std::string(64, 'a'), std::nullopt},
        {name_of(3, 63) + std::string(61, 'a'), labels_hex(3, 63) + labels_hex(1, 61) + "00"},  // 255 bytes
        {name_of(3, 63) + std::string(62, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        // 300 bytes are more than the longest legal name needs, so a refusal must come from the
        // rules for names. An overflow_error for lack of room would not satisfy the expected type.
        bytes_t buffer(300);
        vl::dns::encoder_t encoder(buffer);
        if (!c.expected_hex) {
            EXPECT_THROW(vl::dns::dname_encode(encoder, c.name, nullptr), boost::system::system_error) << c.name;
            continue;
        }
        vl::dns::dname_encode(encoder, c.name, nullptr);
        buffer.resize(encoder.offset());
        EXPECT_EQ(buffer, from_hex(*c.expected_hex)) << c.name;
    }
}

TEST(dns_names, compression_table) {
    bytes_t buffer(64);
    vl::dns::encoder_t encoder(buffer);
    // The table remembers where name endings were written, as offsets into this one buffer. It has
    // to be passed to each call for the same message, and its entries mean nothing in another
    // buffer.
    vl::dns::dname_cache_t cache;
    vl::dns::dname_encode(encoder, "a.example.", &cache);
    vl::dns::dname_encode(encoder, "b.EXAMPLE", &cache);
    buffer.resize(encoder.offset());
    // "a" takes bytes 0 and 1, so "example." starts at offset 2. The second name writes only its
    // own label and then c002, although it spells the ending in capitals: the lookup ignores case.
    EXPECT_EQ(buffer, from_hex("0161 076578616d706c65 00 0162 c002"));
    vl::dns::decoder_t decoder(buffer);
    std::string name;
    vl::dns::dname_decode(decoder, name);
    vl::dns::dname_decode(decoder, name);
    // The ending comes back in the spelling of its first use, so the capitals given for the second
    // name are lost.
    EXPECT_EQ(name, "b.example.");
}

TEST(dns_names, comparisons) {
    struct case_t {
        const char* a;
        const char* b;
        bool equal;
        bool less;  // a before b
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"a.b", "A.B.", true, false},
        {"abc.", "ABC", true, false},
        {"a.b", "a.bc", false, true},
        {"a.b", "a.b.c", false, true},
        {"a.bc", "a.b", false, false},
        {".", "", true, false},
        {"a\xe9", "a\x41", false, true},  // signed bytes: 0xe9 is negative
        {"a[", "aZ", false, true},         // Z folds to z, which comes after [
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(vl::dns::dname_equal_t{}(c.a, c.b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(vl::dns::dname_less_t{}(c.a, c.b), c.less) << c.a << " " << c.b;
        if (c.equal) {
            // Equal names must not be less in either direction. If the two comparisons disagreed,
            // an ordered container would keep one name under two keys.
            EXPECT_FALSE(vl::dns::dname_less_t{}(c.b, c.a)) << c.a << " " << c.b;
        }
    }
}

// A reply's sections with an OPT record in various places.
TEST(dns_message, decode_rules) {
    // The header stops after the flags, and each case adds its own four section counts. With 12
    // header bytes the question's name lies at offset 12, which is what c00c in the records refers
    // to.
    const std::string header = "1234 8180 ";
    const std::string question = "0161 00 0001 0001 ";
    const std::string a_record = "c00c 0001 0001 00000e10 0004 01020304 ";
    const std::string opt = "00 0029 1000 00 00 8000 0000 ";
    struct case_t {
        const char* what;
        std::string hex;
        const char* expected;  // drill text of the decoded message's additional section, or nullptr
    };
    // OPT is accepted once, in the additional section, with version 0 and the root as its owner.
    // It is then taken out of the list, so three counted additionals become "2 edns". A TTL of
    // 0x7fffffff is the largest accepted; the next value sets the top bit and is refused. Counts
    // and record lengths that promise more than the bytes hold are format errors too.
    const std::vector<case_t> cases = {
        {"opt between additionals", header + "0001 0000 0000 0003" + question + a_record + opt + a_record, "2 edns"},
        {"opt in the answers", header + "0001 0001 0000 0000" + question + opt, nullptr},
        {"opt in the authorities", header + "0001 0000 0001 0000" + question + opt, nullptr},
        {"opt as the question", header + "0001 0000 0000 0000 00 0029 0001", nullptr},
        {"two opt records", header + "0001 0000 0000 0002" + question + opt + opt, nullptr},
        {"opt of version 1", header + "0001 0000 0000 0001" + question + "00 0029 1000 00 01 0000 0000", nullptr},
        {"opt not owned by the root", header + "0001 0000 0000 0001" + question + "c00c 0029 1000 00 00 0000 0000",
         nullptr},
        {"ttl with its top bit", header + "0001 0001 0000 0000" + question + "c00c 0001 0001 80000000 0004 01020304",
         nullptr},
        {"ttl just below", header + "0001 0001 0000 0000" + question + "c00c 0001 0001 7fffffff 0004 01020304",
         "0 plain"},
        {"rdlength past the end", header + "0001 0001 0000 0000" + question + "c00c 0001 0001 00000e10 0005 01020304",
         nullptr},
        {"counts past the end", header + "0001 0002 0000 0000" + question + a_record, nullptr},
    };
    for (const auto& c : cases) {
        const bytes_t bytes = from_hex(c.hex);
        vl::dns::decoder_t decoder(bytes);
        vl::dns::message_t message;
        if (!c.expected) {
            try {
                message.decode(decoder);
                ADD_FAILURE() << c.what;
            } catch (const boost::system::system_error& error) {
                EXPECT_TRUE(is_format_error(error)) << c.what;
            }
            continue;
        }
        message.decode(decoder);
        // The expected text is the number of additionals left after decoding, followed by whether
        // an OPT record was found.
        EXPECT_EQ(std::to_string(message.additionals.size()) + (message.edns ? " edns" : " plain"), c.expected)
            << c.what;
        EXPECT_EQ(decoder.remaining(), 0u) << c.what;
    }
}

TEST(dns_message, extended_rcode_and_header) {
    // The flags word 8580 holds the reply bit, AA, RD and RA, with 0 in its low four bits. The OPT
    // record carries 04d0 = 1232 as its payload size and 01 as the upper part of the response
    // code.
    const bytes_t bytes = from_hex("abcd 8580 0000 0000 0000 0001 00 0029 04d0 01 00 8000 0000");
    vl::dns::decoder_t decoder(bytes);
    vl::dns::message_t message;
    message.decode(decoder);
    EXPECT_EQ(message.id, 0xabcd);
    EXPECT_EQ(message.qr, 1);
    EXPECT_EQ(message.opcode, 0u);
    EXPECT_EQ(message.flags, vl::dns::flag::aa | vl::dns::flag::rd | vl::dns::flag::ra);
    // The code is put together from two places: 1 from the OPT record times 16, plus 0 from the
    // header, is 16. The header alone would read as NOERROR.
    EXPECT_EQ(message.rcode, vl::dns::rcode_t::bad_version);
    ASSERT_TRUE(message.edns);
    EXPECT_EQ(message.edns->payload_size, 1232);
    EXPECT_EQ(message.edns->flags, 0x8000);
}

vl::dns::message_t query_message() {
    vl::dns::message_t message;
    message.id = 1;
    // Flags are kept without the four response-code bits below them, so 0x10 here is 0x0100 in the
    // header word, which is RD.
    message.flags = 0x10;
    message.questions.push_back({"_tarn._tcp.example.test", vl::dns::rtype_t::srv, vl::dns::rclass_t::in});
    return message;
}

TEST(dns_message, encode_truncates_what_does_not_fit) {
    const auto message = query_message();
    // Twelve bytes hold the header and nothing else. The question is dropped without an exception,
    // its count is written as 0, and TC is added: 0x0100 becomes 0x0300.
    bytes_t buffer(12);
    vl::dns::encoder_t encoder(buffer);
    message.encode(encoder, nullptr);
    EXPECT_EQ(buffer, from_hex("0001 0300 0000 0000 0000 0000"));  // RD and TC, no question

    // A header cannot be shortened, so here the lack of room does reach the caller.
    bytes_t too_small(11);
    vl::dns::encoder_t no_header(too_small);
    EXPECT_THROW(message.encode(no_header, nullptr), std::overflow_error);

    bytes_t enough(512);
    vl::dns::encoder_t whole(enough);
    message.encode(whole, nullptr);
    enough.resize(whole.offset());
    EXPECT_EQ(enough, from_hex("0001 0100 0001 0000 0000 0000 055f7461726e 045f746370 076578616d706c65 0474657374 00"
                               "0021 0001"));

    // Only lack of room is turned into truncation. A name that cannot be encoded must still throw,
    // or a broken question would go out looking like a truncated one.
    auto bad = query_message();
    bad.questions[0].name = "a..b";
    bytes_t bad_buffer(512);
    vl::dns::encoder_t bad_encoder(bad_buffer);
    EXPECT_THROW(bad.encode(bad_encoder, nullptr), boost::system::system_error);
}

// A message with every section and EDNS options, written and read back; the options come
// out in ascending code order whatever order they were set in, and a record that does not
// fit truncates from that record on.
TEST(dns_message, encode_and_decode_back) {
    auto message = query_message();
    // Decoded names end in a dot. Without adding it here the texts of the two messages would
    // differ after the round trip.
    message.questions[0].name += '.';
    message.qr = 1;
    message.flags = vl::dns::flag::aa | vl::dns::flag::rd;
    message.rcode = vl::dns::rcode_t::bad_cookie;  // 23: 7 in the header, 1 in the OPT record
    auto srv = std::make_shared<vl::dns::srv_rrdata_t>();
    srv->priority = 10;
    srv->weight = 5;
    srv->port = 4000;
    srv->target = "node1.example.test.";
    message.answers.push_back({"_tarn._tcp.example.test.", vl::dns::rtype_t::srv, vl::dns::rclass_t::in, 60, srv});
    auto soa = std::make_shared<vl::dns::soa_rrdata_t>();
    soa->primary_name_server = "ns.example.test.";
    soa->mailbox = "hostmaster.example.test.";
    soa->serial = 7;
    message.authorities.push_back({"example.test.", vl::dns::rtype_t::soa, vl::dns::rclass_t::in, 0, soa});
    auto a = std::make_shared<vl::dns::a_rrdata_t>();
    a->address = boost::asio::ip::make_address_v4("127.0.0.11");
    message.additionals.push_back({"node1.example.test.", vl::dns::rtype_t::a, vl::dns::rclass_t::in, 1, a});
    message.edns = std::make_shared<vl::dns::edns::record_t>();
    // Set as 10 and then 3, each with its own code as its single data byte, so the bytes show
    // which option came first.
    for (int code : {10, 3}) {
        auto option = std::make_shared<vl::dns::edns::unknown_option_t>();
        option->data = {static_cast<std::uint8_t>(code)};
        message.edns->options[code] = option;
    }

    bytes_t buffer(512);
    vl::dns::encoder_t encoder(buffer);
    message.encode(encoder, nullptr);
    buffer.resize(encoder.offset());
    // The OPT record is written last, after the other additionals, which is why the end of the
    // buffer is compared. Its length 000a is two options of 5 bytes: 2 for the code, 2 for the
    // length, 1 of data. The 01 after the payload size is the upper part of 23.
    const bytes_t opt_tail = from_hex("00 0029 1000 01 00 0000 000a 0003 0001 03 000a 0001 0a");
    // Checked with ASSERT because the subtraction below would step before the start of a shorter
    // buffer.
    ASSERT_GE(buffer.size(), opt_tail.size());
    EXPECT_TRUE(
        std::equal(opt_tail.begin(), opt_tail.end(), buffer.end() - static_cast<std::ptrdiff_t>(opt_tail.size())));

    vl::dns::decoder_t decoder(buffer);
    vl::dns::message_t back;
    back.decode(decoder);
    EXPECT_EQ(drill_text(back), drill_text(message));
    EXPECT_EQ(back.rcode, vl::dns::rcode_t::bad_cookie);
    ASSERT_TRUE(back.edns);
    EXPECT_EQ(back.edns->options.size(), 2u);

    // Room for the header (12 bytes), the question (29) and the answer (61) only.
    const std::size_t room = 12 + 29 + 61;
    bytes_t cut(room);
    vl::dns::encoder_t cut_encoder(cut);
    message.encode(cut_encoder, nullptr);
    cut.resize(cut_encoder.offset());
    vl::dns::decoder_t cut_decoder(cut);
    vl::dns::message_t cut_back;
    // That the cut message decodes at all shows that the header counts what was written, not what
    // the message held; larger counts would run past the end.
    cut_back.decode(cut_decoder);
    EXPECT_TRUE(cut_back.flags & vl::dns::flag::tc);
    EXPECT_EQ(cut_back.answers.size(), 1u);
    // Once the authority record fails to fit, nothing after it is tried, so the additional record
    // and the OPT record are gone as well.
    EXPECT_TRUE(cut_back.authorities.empty());
    EXPECT_TRUE(cut_back.additionals.empty());
    EXPECT_FALSE(cut_back.edns);
}

}  // namespace
