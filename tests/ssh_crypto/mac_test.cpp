#include "support/crypto_support.hpp"

#include "vl/ssh/transport/mac/hmac_sha1.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::ssh::transport;
using mac::hmac_sha1_t;
using ssh_crypto_test::from_hex;
using vl::ssh::util::to_hex;

struct rfc2202_case_t {
    std::string key;
    std::string data;
    const char* digest;
};

// RFC 2202 section 3, test cases 1 to 7.
std::vector<rfc2202_case_t> rfc2202_cases() {
    return {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
}

std::uint32_t first_four_bytes(const std::string& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The MAC covers the 4 big-endian bytes of the sequence number followed by the data, so the
// first four bytes of each vector's data play the sequence number.
TEST(ssh_mac, hmac_sha1_and_hmac_sha1_96_match_rfc2202) {
    for (const auto& c : rfc2202_cases()) {
        hmac_sha1_t full(hmac_sha1_t::digest_size_t::full, c.key);
        hmac_sha1_t truncated(hmac_sha1_t::digest_size_t::truncated, c.key);
        EXPECT_EQ(full.length(), 20u);
        EXPECT_EQ(truncated.length(), 12u);
        const std::string rest = c.data.substr(4);
        EXPECT_EQ(to_hex(full.compute(first_four_bytes(c.data), rest.data(), rest.size())), c.digest);
        EXPECT_EQ(to_hex(truncated.compute(first_four_bytes(c.data), rest.data(), rest.size())),
                  std::string(c.digest, 24));
    }
}

TEST(ssh_mac, keyed_context_is_reused_across_packets) {
    const auto cases = rfc2202_cases();
    const auto& a = cases[2];
    hmac_sha1_t m(hmac_sha1_t::digest_size_t::full, a.key);
    const std::string rest = a.data.substr(4);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(to_hex(m.compute(first_four_bytes(a.data), rest.data(), rest.size())), a.digest);
        m.compute(static_cast<std::uint32_t>(round), "other", 5);
    }
}

// Against Python's hmac module: sequence number 1 with no data, and large sequence numbers
// with packet-sized data.
TEST(ssh_mac, hmac_sha1_matches_python_hmac) {
    const std::string key = from_hex("000102030405060708090a0b0c0d0e0f10111213");
    struct case_t {
        std::uint32_t sequence;
        std::size_t size;
    };
    for (const case_t c : {case_t{1, 0}, case_t{0, 1}, case_t{0xfffffffe, 1000}, case_t{0x01020304, 35000}}) {
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) {
            data[i] = static_cast<char>(i * 7 + 3);
        }
        const auto expected = ssh_crypto_test::run(
            ssh_crypto_test::python() + " -c \"import hmac,hashlib;print(hmac.new(bytes.fromhex('" + to_hex(key) +
            "'), (" + std::to_string(c.sequence) + ").to_bytes(4,'big') + bytes((i*7+3)%256 for i in range(" +
            std::to_string(c.size) + ")), hashlib.sha1).hexdigest())\"");
        ASSERT_EQ(expected.status, 0);
        hmac_sha1_t m(hmac_sha1_t::digest_size_t::full, key);
        EXPECT_EQ(to_hex(m.compute(c.sequence, data.data(), data.size())) + "\n", expected.output) << c.size;
    }
}

TEST(ssh_mac, comparison_needs_equal_length_and_bytes) {
    const std::string mac = from_hex("b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_TRUE(macs_equal(mac, mac));
    std::string last_flipped = mac;
    last_flipped.back() ^= 1;
    EXPECT_FALSE(macs_equal(mac, last_flipped));
    std::string first_flipped = mac;
    first_flipped.front() ^= 0x80;
    EXPECT_FALSE(macs_equal(mac, first_flipped));
    EXPECT_FALSE(macs_equal(mac, mac.substr(0, 12)));
    EXPECT_TRUE(macs_equal("", ""));
}

}  // namespace
