/*
 * Fixes the byte-level behaviour of the payload reader and of the functions that append to a
 * payload string. Input is written as hex, read field by field and compared with exact values, and
 * mpints also make the round trip through both sides. The reader borrows its bytes, and a read
 * that fails throws and leaves the position where it was, which several tests use by trying one
 * read after another on the same reader.
 */
#include "support/crypto_support.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace vl::ssh;
using namespace vl::ssh::util;
using ssh_crypto_test::from_hex;

// Runs one read that must fail and checks code, disconnect reason and text together, so that a
// different protocol error does not pass for a short read.
void expect_end_of_packet(const std::function<void()>& read) {
    try {
        read();
        ADD_FAILURE() << "read did not fail";
    } catch (const exception_t& e) {
        EXPECT_EQ(e.code(), make_error_code(vl::ssh::error_t::protocol_error));
        EXPECT_EQ(e.disconnect_reason(), 2u);
        EXPECT_EQ(e.context(), "Unexpected end of packet");
    }
}

TEST(ssh_wire, short_reads_fail_and_consume_nothing) {
    const std::string three = from_hex("01 02 03");
    in_payload_t in(three.data(), three.size());
    expect_end_of_packet([&] { in.read_uint32(); });
    expect_end_of_packet([&] { in.read_string(); });
    expect_end_of_packet([&] { in.read_mpint(); });
    expect_end_of_packet([&] { in.skip(4); });
    // Four failed reads in a row have not moved the position; the three bytes are then read one at
    // a time, the last as a boolean that is true because 3 is not zero.
    EXPECT_EQ(in.remaining().size(), 3u);
    EXPECT_EQ(in.peek_byte(), 1);
    EXPECT_EQ(in.read_byte(), 1);
    EXPECT_EQ(in.read_byte(), 2);
    EXPECT_TRUE(in.read_boolean());
    EXPECT_TRUE(in.empty());
    expect_end_of_packet([&] { in.read_byte(); });
    expect_end_of_packet([&] { in.peek_byte(); });
}

TEST(ssh_wire, string_lengths_are_checked_before_anything_is_copied) {
    // Largest 32-bit length in a 10-byte payload, and a length one past the end.
    for (const char* hex : {"ff ff ff ff 00 00 00 00 00 00", "00 00 00 07 61 62 63 64 65 66"}) {
        // The second input claims 7 bytes where 10 - 4 = 6 follow. In the first, adding 4 to the
        // length in 32 bits would wrap to 3 and seem to fit, so the check must not overflow.
        const std::string bytes = from_hex(hex);
        in_payload_t in(bytes.data(), bytes.size());
        expect_end_of_packet([&] { in.read_string_copy(); });
        expect_end_of_packet([&] { in.read_mpint(); });
        EXPECT_EQ(in.remaining().size(), 10u) << hex;
    }
}

TEST(ssh_wire, reads_of_each_type) {
    const std::string bytes = from_hex("00 02 00 00 00 00 00 00 00 03 61 62 63 de ad be ef 00 00 00 02 00 80 2a");
    in_payload_t in(bytes.data(), bytes.size());
    EXPECT_FALSE(in.read_boolean());
    EXPECT_TRUE(in.read_boolean());  // 0x02 reads as true
    const auto empty = in.read_string();
    EXPECT_EQ(empty.size(), 0u);
    // Two booleans and the four-byte length of the empty string have been consumed, 6 bytes in
    // all. The next length takes bytes 6 to 9, so "abc" starts at offset 10.
    EXPECT_EQ(in.remaining().size(), bytes.size() - 6);
    const auto abc = in.read_string();
    EXPECT_EQ(to_string(abc), "abc");
    EXPECT_EQ(static_cast<const char*>(abc.data()), bytes.data() + 10) << "a view, not a copy";
    EXPECT_EQ(in.read_uint32(), 0xdeadbeefu);
    const scoped_bignum_t n = in.read_mpint();
    // The wire bytes are 00 80: the zero in front keeps the top bit from marking the number as
    // negative and adds nothing to the value.
    EXPECT_EQ(BN_get_word(n.get()), 0x80u);
    EXPECT_EQ(in.read_byte(), 0x2a);
    EXPECT_TRUE(in.empty());
}

// RFC 4251 section 5 mpint examples (the non-negative ones; the protocol has no negative mpints).
TEST(ssh_wire, mpints_of_rfc4251) {
    struct mpint_case_t {
        const char* value;
        const char* wire;
    };
    // clang-format off
    const mpint_case_t cases[] = {
        {"0", "00000000"},
        {"9a378f9b2e332a7", "00000008 09a378f9b2e332a7"},
        {"80", "00000002 0080"},
        {"7f", "00000001 7f"},
        {"ff", "00000002 00ff"},
        {"100", "00000002 0100"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // BN_hex2bn allocates the number when the pointer is null; it is released by hand at the
        // end of the round.
        BIGNUM* value = nullptr;
        ASSERT_GT(BN_hex2bn(&value, c.value), 0);
        // The byte already present shows that the writer appends; comparison and reader both start
        // one byte behind it.
        std::string payload = "x";
        write_mpint(payload, value);
        EXPECT_EQ(vl::ssh::util::to_hex(payload.substr(1)), vl::ssh::util::to_hex(from_hex(c.wire))) << c.value;

        in_payload_t in(payload.data() + 1, payload.size() - 1);
        const scoped_bignum_t back = in.read_mpint();
        EXPECT_EQ(BN_cmp(back.get(), value), 0) << c.value;
        EXPECT_TRUE(in.empty());
        BN_free(value);
    }
}

TEST(ssh_wire, writers) {
    std::string payload;
    write_byte(payload, 0x14);
    write_boolean(payload, true);
    write_boolean(payload, false);
    write_uint32(payload, 0x01020304);
    write_string(payload, std::string("ssh-rsa"));
    // The returned position is that of the content, behind its length field: 18 bytes written
    // before plus 4 gives 22.
    const std::size_t position = write_string(payload, "abc", 3);
    write_string(payload, boost::asio::const_buffer());
    write_raw(payload, std::string_view("xy"));
    // Unlike an empty string, which still writes its length of zero, an empty raw write adds
    // nothing.
    write_raw(payload, nullptr, 0);
    // clang-format off
    EXPECT_EQ(vl::ssh::util::to_hex(payload),
              "14" "01" "00" "01020304" "00000007" "7373682d727361" "00000003" "616263" "00000000" "7879");
    // clang-format on
    EXPECT_EQ(payload.substr(position, 3), "abc");
    // Through a const reference the payload is copied and stays intact, so it can be compared and
    // taken again. After the non-const call below only the result is checked, not what is left in
    // payload.
    const std::string kept = take_payload(static_cast<const std::string&>(payload));
    EXPECT_EQ(kept, payload);
    const std::string taken = take_payload(payload);
    EXPECT_EQ(taken, kept);
}

}  // namespace
