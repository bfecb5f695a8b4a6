// Record data of every class the library knows, read from the record's own bytes, and the
// EDNS record's options.
#include "dns/wire.hpp"
#include "vl/dns/message.hpp"
#include "vl/dns/rrdata.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using vl::dns::bytes_t;

// A reply with one question "a." and one answer of the given class, type and data; the
// answer's owner points at the question (offset 12).
bytes_t reply_with(std::uint16_t rclass, std::uint16_t rtype, const std::string& rdlength_and_data) {
    char fields[32];
    std::snprintf(fields, sizeof fields, "%04x %04x", rtype, rclass);
    return from_hex(std::string("0001 8180 0001 0001 0000 0000 0161 00 0001 0001 c00c ") + fields + " 00000000 " +
                    rdlength_and_data);
}

TEST(dns_rrdata, classes_from_their_bytes) {
    struct case_t {
        const char* what;
        std::uint16_t rclass;
        std::uint16_t rtype;
        std::string rdata;                    // RDLENGTH and data
        std::optional<std::string> expected;  // drill text of the data; none: format error
        const char* type_name;                // the class the factory chose
    };
    const std::vector<case_t> cases = {
        {"A", 1, 1, "0004 7f000002", "127.0.0.2", "a"},
        {"A in class CH", 3, 1, "0004 7f000002", "\\# 4 7F000002", "unknown"},
        {"A with 6 bytes", 1, 1, "0006 7f000002 ffff", "127.0.0.2", "a"},
        {"A with 3 bytes", 1, 1, "0003 7f0000", std::nullopt, ""},
        {"AAAA", 1, 28, "0010 20010db8000000000000000000000001", "2001:db8::1", "aaaa"},
        {"AAAA short", 1, 28, "000f 20010db80000000000000000000000", std::nullopt, ""},
        {"NS", 1, 2, "0004 026e73 00", "ns.", "ns"},
        {"CNAME into the question", 1, 5, "0004 0162 c00c", "b.a.", "cname"},
        {"PTR", 1, 12, "0002 c00c", "a.", "ptr"},
        {"DNAME", 1, 39, "0001 00", ".", "dname"},
        {"MX", 1, 15, "0004 000a c00c", "10 a.", "mx"},
        {"MX without exchange", 1, 15, "0002 000a", std::nullopt, ""},
        {"SOA", 1, 6, "0018 c00c c00c 00000001 00000002 00000003 00000004 00000005", "a. a. 1 2 3 4 5", "soa"},
        {"SOA without minimum", 1, 6, "0014 c00c c00c 00000001 00000002 00000003 00000004", std::nullopt, ""},
        {"SRV with its target in the question", 1, 33, "0008 000a 0005 0fa0 c00c", "10 5 4000 a.", "srv"},
        {"SRV target past its data", 1, 33, "0007 000a 0005 0fa0 01 61 00", std::nullopt, ""},
        {"TXT of 0, 3 and 255 bytes", 1, 16, "0105 00 03616263 ff" + std::string(510, '7'),
         "\"\" \"abc\" \"" + std::string(255, 'w') + "\"", "txt"},
        {"TXT empty", 1, 16, "0000", "", "txt"},
        {"TXT string past its data", 1, 16, "0003 05 6162", std::nullopt, ""},
        {"DS", 1, 43, "0006 1234 08 02 abcd", "4660 8 2 ABCD", "ds"},
        {"DS without digest", 1, 43, "0004 1234 08 02", "4660 8 2 ", "ds"},
        {"RRSIG", 1, 46, "0015 0021 08 02 00000e10 00000002 00000001 1234 00 beef", "SRV 8 2 3600 2 1 4660 . BEEF",
         "rrsig"},
        {"DNSKEY", 1, 48, "0006 0101 03 08 abcd", "257 3 8 ABCD", "dnskey"},
        {"DNSKEY of protocol 2", 1, 48, "0006 0101 02 08 abcd", std::nullopt, ""},
        {"unknown type", 1, 99, "0002 abcd", "\\# 2 ABCD", "unknown"},
        {"RDLENGTH past the message", 1, 99, "0003 abcd", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes_t bytes = reply_with(c.rclass, c.rtype, c.rdata);
        vl::dns::decoder_t decoder(bytes);
        vl::dns::message_t message;
        if (!c.expected) {
            try {
                message.decode(decoder);
                ADD_FAILURE() << c.what << " decoded";
            } catch (const boost::system::system_error& error) {
                EXPECT_EQ(error.code(), vl::dns::make_error_code(vl::dns::rcode_t::format_error)) << c.what;
            }
            continue;
        }
        message.decode(decoder);
        ASSERT_EQ(message.answers.size(), 1u) << c.what;
        const auto& record = message.answers[0];
        EXPECT_EQ(rdata_text(record), *c.expected) << c.what;
        const std::string chosen = typeid(*record.rdata).name();
        EXPECT_NE(chosen.find(std::string(c.type_name) + "_rrdata_t"), std::string::npos) << c.what << ": " << chosen;
        EXPECT_EQ(decoder.remaining(), 0u) << c.what;

        // Each class writes back the layout it read (names in full, which these already are
        // when they carry no pointer).
        if (c.rdata.find("c00c") == std::string::npos && c.rdata.find("ffff") == std::string::npos) {
            bytes_t buffer(1024);
            vl::dns::encoder_t encoder(buffer);
            encoder.write_part16([&](vl::dns::encoder_t& data) { record.rdata->encode(data, nullptr); });
            buffer.resize(encoder.offset());
            EXPECT_EQ(buffer, from_hex(c.rdata)) << c.what;
        }
    }
}

TEST(dns_rrdata, character_strings) {
    bytes_t buffer(300);
    vl::dns::encoder_t encoder(buffer);
    vl::dns::str_encode(encoder, std::string(255, 'x'));
    EXPECT_EQ(encoder.offset(), 256u);
    EXPECT_THROW(vl::dns::str_encode(encoder, std::string(256, 'x')), boost::system::system_error);
}

TEST(dns_edns, options) {
    // Two options of code 10 and one of code 3: the first of code 10 stays; written back in
    // ascending code order.
    const bytes_t bytes =
        from_hex("0001 8180 0000 0000 0000 0001 00 0029 0200 00 00 0000 000e 000a 0001 aa 000a 0001 bb 0003 0000");
    vl::dns::decoder_t decoder(bytes);
    vl::dns::message_t message;
    message.decode(decoder);
    ASSERT_TRUE(message.edns);
    ASSERT_EQ(message.edns->options.size(), 2u);
    const auto* kept = dynamic_cast<const vl::dns::edns::unknown_option_t*>(message.edns->options.at(10).get());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->data, from_hex("aa"));

    bytes_t buffer(64);
    vl::dns::encoder_t encoder(buffer);
    message.edns->encode(encoder, message.rcode, nullptr);
    buffer.resize(encoder.offset());
    EXPECT_EQ(buffer, from_hex("00 0029 0200 00 00 0000 0009 0003 0000 000a 0001 aa"));

    // An option longer than the record data is a format error.
    const bytes_t overrun = from_hex("0001 8180 0000 0000 0000 0001 00 0029 0200 00 00 0000 0005 000a 0002 aa");
    vl::dns::decoder_t overrun_decoder(overrun);
    EXPECT_THROW(message.decode(overrun_decoder), boost::system::system_error);
}

}  // namespace
