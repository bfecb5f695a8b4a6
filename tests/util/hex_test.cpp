/*
 * Checks that each byte becomes two hex digits, in either case.
 */
#include "tn/util/hex.hpp"

#include <gtest/gtest.h>

TEST(hex, lower_and_upper_case) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string.
    const std::string bytes("\x00\xab\x7f", 3);
    EXPECT_EQ(tn::util::to_hex(bytes), "00ab7f");
    EXPECT_EQ(tn::util::to_upper_hex(bytes), "00AB7F");
    EXPECT_EQ(tn::util::to_hex(""), "");
    EXPECT_EQ(tn::util::to_upper_hex(""), "");
}
