#include "tn/link/node_id.hpp"
#include "tn/service/node_id.hpp"
#include "tn/util/identity_hash.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <bits/hash_bytes.h>

#include <deque>
#include <memory>
#include <string>

namespace {

using tn::link::node_id_t;

TEST(identity_hash, known_vector_and_libstdcxx_hash_of_every_tail_length) {
    EXPECT_EQ(tn::util::identity_hash("abc"), 0x32D82BF8ED3DBA39u);

    // The GNU C++ library's own implementation is the reference: inputs of 0 to 40 bytes
    // cover every tail length with and without whole blocks, and bytes above 0x7F catch a
    // sign-extended tail.
    std::string input;
    for (int length = 0; length <= 40; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(tn::util::identity_hash(input), std::_Hash_bytes(input.data(), input.size(), 0xC70F6907u));
        input.push_back(static_cast<char>(0x5A + length * 37));
    }
}

TEST(node_id, text_and_byte_forms) {
    EXPECT_EQ(node_id_t().value(), 0u);
    EXPECT_EQ(node_id_t().to_hex(), "00000000");
    EXPECT_EQ(node_id_t(0x0000ABCD).to_hex(), "0000ABCD");
    EXPECT_EQ(node_id_t(0xFEDCBA98).to_hex(), "FEDCBA98");
    EXPECT_EQ(node_id_t(0x01020304).to_bytes(), std::string("\x01\x02\x03\x04", 4));

    EXPECT_EQ(node_id_t::from_hex("0000abcd"), node_id_t(0x0000ABCD));
    EXPECT_EQ(node_id_t::from_hex("FeDcBa98"), node_id_t(0xFEDCBA98));
    EXPECT_EQ(node_id_t::from_bytes(std::string("\x01\x02\x03\x04", 4)), node_id_t(0x01020304));
    EXPECT_EQ(node_id_t::from_bytes(std::string("\xff\x00\x00\x80", 4)), node_id_t(0xFF000080));
    EXPECT_EQ(node_id_t::try_from_hex("0000ABCD"), node_id_t(0x0000ABCD));
    EXPECT_EQ(node_id_t::try_from_bytes(node_id_t(7).to_bytes()), node_id_t(7));

    EXPECT_LT(node_id_t(1), node_id_t(2));
    EXPECT_LT(node_id_t(0x7FFFFFFF), node_id_t(0x80000000));
}

TEST(node_id, parse_failures_name_the_first_fault) {
    struct case_t {
        std::string text;
        const char* expected;
    };
    const case_t text_cases[] = {
        {"ABC", "Cannot decode node id: invalid input string length: 3"},
        {"AG", "Cannot decode node id: non-hex input"},
        {"GA", "Cannot decode node id: non-hex input"},
        {"ABG", "Cannot decode node id: non-hex input"},
        {"", "Cannot decode node id: expected string of length 4 but got 0"},
        {"ABCD", "Cannot decode node id: expected string of length 4 but got 2"},
        {"0000ABCD00", "Cannot decode node id: expected string of length 4 but got 5"},
        {"0x00ABCD", "Cannot decode node id: non-hex input"},
    };
    for (const auto& c : text_cases) {
        SCOPED_TRACE(c.text);
        try {
            node_id_t::from_hex(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const node_id_t::bad_node_id_t& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
        EXPECT_FALSE(node_id_t::try_from_hex(c.text).has_value());
    }

    const case_t byte_cases[] = {
        {std::string(5, '\x01'), "Cannot decode node id: expected string of length 4 but got 5"},
        {std::string(3, '\x01'), "Cannot decode node id: expected string of length 4 but got 3"},
        {"", "Cannot decode node id: expected string of length 4 but got 0"},
    };
    for (const auto& c : byte_cases) {
        SCOPED_TRACE(c.text.size());
        try {
            node_id_t::from_bytes(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const node_id_t::bad_node_id_t& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
        EXPECT_FALSE(node_id_t::try_from_bytes(c.text).has_value());
    }
}

// A public key with a fixed modulus; the expected identifiers were computed with an
// independent Python implementation of the hash over e || n and over n || e.
TEST(node_id, rsa_key_hashes_exponent_then_modulus) {
    std::unique_ptr<RSA, decltype(&RSA_free)> key(RSA_new(), RSA_free);
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    const std::string modulus_hex = "8" + std::string(239, '0') + "123456789ABCDEF1";
    ASSERT_NE(BN_hex2bn(&modulus, modulus_hex.c_str()), 0);
    ASSERT_NE(BN_hex2bn(&exponent, "10001"), 0);
    ASSERT_EQ(BN_num_bits(modulus), 1024);
    ASSERT_EQ(RSA_set0_key(key.get(), modulus, exponent, nullptr), 1);

    EXPECT_EQ(node_id_t::from_rsa_key(key.get()), node_id_t(0x544BD7C6));

    // The same bytes in the other order give another identifier.
    std::unique_ptr<RSA, decltype(&RSA_free)> swapped(RSA_new(), RSA_free);
    ASSERT_EQ(RSA_set0_key(swapped.get(), BN_dup(exponent), BN_dup(modulus), nullptr), 1);
    EXPECT_EQ(node_id_t::from_rsa_key(swapped.get()), node_id_t(0x0588F95C));
}

TEST(make_node_id, never_zero_and_skips_all_ones) {
    struct case_t {
        std::deque<std::uint32_t> draws;
        std::uint32_t expected;
        std::size_t left;
    };
    const case_t cases[] = {
        {{0}, 1, 0},
        {{0xFFFFFFFF, 5}, 6, 0},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 9}, 0xFFFFFFFF, 1},
        {{41, 7}, 42, 1},
    };
    for (const auto& c : cases) {
        auto draws = c.draws;
        const auto id = tn::service::make_node_id([&draws] {
            const auto value = draws.front();
            draws.pop_front();
            return value;
        });
        EXPECT_EQ(id, node_id_t(c.expected));
        EXPECT_EQ(draws.size(), c.left);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_NE(tn::service::make_node_id(), node_id_t());
    }
}

}  // namespace
