#include "support/crypto_support.hpp"

#include "vl/ssh/log.hpp"
#include "vl/ssh/util/bignum.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/openssl_init.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::ssh::util;
using ssh_crypto_test::from_hex;
using vl::ssh::util::to_hex;

// RFC 2409 section 6.2 (Oakley group 2) and RFC 3526 section 3 (group 14).
const char* const group1_prime =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD"
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED"
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE65381 FFFFFFFF FFFFFFFF";
const char* const group14_prime =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD"
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED"
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 FD24CF5F"
    "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B"
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 3995497C EA956AE5 15D22618 98FA0510"
    "15728E5A 8AACAA68 FFFFFFFF FFFFFFFF";

std::string python_pow(const std::string& base, const std::string& exponent, const std::string& modulus) {
    const auto result = ssh_crypto_test::run(ssh_crypto_test::python() + " -c \"print('%x' % pow(0x" + base + ", 0x" +
                                             exponent + ", 0x" + modulus + "))\"");
    EXPECT_EQ(result.status, 0);
    return result.output.substr(0, result.output.size() - 1);
}

std::string lower_hex(const BIGNUM* value) {
    char* text = BN_bn2hex(value);
    std::string out(text);
    OPENSSL_free(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out.substr(out.find_first_not_of('0'));
}

// The primes, as the RFCs print them, equal OpenSSL's; a Diffie-Hellman style 2^x mod p
// equals Python's pow for each.
TEST(ssh_openssl_helpers, rfc_primes_and_mod_exp) {
    struct group_t {
        const char* prime;
        BIGNUM* (*openssl)(BIGNUM*);
        int exponent_bits;
    };
    for (const group_t g : {group_t{group1_prime, BN_get_rfc2409_prime_1024, 128},
                            group_t{group14_prime, BN_get_rfc3526_prime_2048, 256}}) {
        scoped_bignum_t p;
        p.assign_bytes(boost::asio::buffer(from_hex(g.prime)));
        BIGNUM* theirs = g.openssl(nullptr);
        EXPECT_EQ(BN_cmp(p.get(), theirs), 0);
        BN_free(theirs);

        scoped_bignum_t base;
        base.set_word(2);
        scoped_bignum_t x;
        x.rand(g.exponent_bits, 0, -1);
        EXPECT_LE(BN_num_bits(x.get()), g.exponent_bits);
        EXPECT_TRUE(BN_is_odd(x.get()));
        scoped_bignum_t result;
        mod_exp(result, base, x, p);
        EXPECT_EQ(lower_hex(result.get()), python_pow("2", lower_hex(x.get()), lower_hex(p.get())));

        const scoped_bignum_t copy(p.get());
        EXPECT_NE(copy.get(), p.get());
        EXPECT_EQ(BN_cmp(copy.get(), p.get()), 0);
    }
}

TEST(ssh_openssl_helpers, append_mpint_forms) {
    scoped_bignum_t n;
    for (const auto& [word, wire] : std::initializer_list<std::pair<BN_ULONG, const char*>>{
             {0, "00000000"}, {0x80, "000000020080"}, {0x7f, "000000017f"}}) {
        n.set_word(word);
        EXPECT_EQ(to_hex(append_mpint(n.get())), wire);
        std::string prefixed = "ab";
        append_mpint(n.get(), prefixed);
        EXPECT_EQ(prefixed, "ab" + from_hex(wire));
        std::vector<unsigned char> bytes = {1};
        append_mpint(n.get(), bytes);
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.end()), from_hex(wire));
    }
}

// The digest of SSH-encoded values equals hashlib's SHA-1 of the same wire bytes.
TEST(ssh_openssl_helpers, digest_of_ssh_values_matches_hashlib) {
    scoped_bignum_t n;
    n.set_word(0x80);
    digest_t d(digest_type_t::sha1);
    EXPECT_EQ(d.size(), 20u);
    d.update_string("");
    d.update_string("ssh-rsa");
    d.update_mpint(n.get());
    d.update("raw");
    const std::string ours = d.final();
    EXPECT_EQ(ours.size(), 20u);
    const auto theirs = ssh_crypto_test::run(
        ssh_crypto_test::python() +
        " -c \"import hashlib;print(hashlib.sha1(bytes.fromhex('00000000' '000000077373682d727361' '000000020080') + "
        "b'raw').hexdigest())\"");
    EXPECT_EQ(to_hex(ours) + "\n", theirs.output);
    EXPECT_EQ(to_hex(digest_t(digest_type_t::sha1).digest("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ssh_openssl_helpers, initialize_openssl_logs_once) {
    std::vector<std::string> lines;
    vl::ssh::set_log_function([&lines](const std::string& line) { lines.push_back(line); });
    vl::ssh::set_log_level(vl::ssh::log_facility_t::general, vl::ssh::log_level_t::information);
    initialize_openssl();
    initialize_openssl();
    EXPECT_EQ(lines, std::vector<std::string>{"OpenSSL initialized"});
    vl::ssh::set_log_function({});
}

}  // namespace
