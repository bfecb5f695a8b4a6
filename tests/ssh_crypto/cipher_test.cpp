/*
 * Checks the SSH ciphers against outside references and then against themselves: AES in counter
 * mode against published vectors, triple DES against the openssl command, and each pair by
 * decrypting its own output. The ciphers work in place and carry a counter or chaining value from
 * call to call. The encrypting and decrypting objects therefore have to start from the same key
 * and initial value and see the bytes in the same order. Data is fed in pieces of varying size to
 * show that the cuts do not change the result.
 */
#include "support/crypto_support.hpp"

#include "vl/ssh/transport/cipher/aes_ctr.hpp"
#include "vl/ssh/transport/cipher/triple_des_cbc.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <memory>

namespace {

using namespace vl::ssh::transport;
using namespace vl::ssh::transport::cipher;
using ssh_crypto_test::from_hex;
using vl::ssh::util::to_hex;

// Four blocks of 16 bytes. The blanks only separate blocks, so from_hex has to skip them.
const char* const sp800_38a_plaintext = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// The last byte is ff, so the first increment already carries: ...fdfeff becomes ...fdff00. An
// implementation that counts in one byte only would fail from the second block on.
const char* const sp800_38a_counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct ctr_vector_t {
    aes_type_t type;
    const char* key;
    const char* ciphertext;
};

// NIST SP 800-38A F.5.1, F.5.3 and F.5.5.
const ctr_vector_t ctr_vectors[] = {
    {aes_type_t::aes_128, "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {aes_type_t::aes_192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {aes_type_t::aes_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
};

// Encrypts `data` with calls of the given sizes, in turn.
template <typename Cipher>
std::string process_in_pieces(Cipher& c, std::string data, std::initializer_list<std::size_t> pieces) {
    // The pieces must not add up to more than the data, or process would run past its end; with
    // less, the tail stays untransformed. The data is a copy, while the cipher is the caller's and
    // keeps its state.
    std::size_t offset = 0;
    for (std::size_t n : pieces) {
        c.process(data.data() + offset, n);
        offset += n;
    }
    return data;
}

TEST(ssh_cipher, aes_ctr_matches_sp800_38a_in_one_call_and_in_pieces) {
    const std::string plaintext = from_hex(sp800_38a_plaintext);
    const std::string counter = from_hex(sp800_38a_counter);
    for (const auto& v : ctr_vectors) {
        const std::string key = from_hex(v.key);
        // Decoding and encoding again removes the blanks, so the text can be compared with the
        // output of to_hex.
        const std::string expected = to_hex(from_hex(v.ciphertext));
        // Each split adds up to 64. The last cuts at 5, 32 and 33, two of them inside a block, so
        // the cipher has to remember how much of the current key stream block it has used.
        const std::initializer_list<std::size_t> splits[] = {{64}, {16, 16, 16, 16}, {5, 27, 1, 31}};
        for (const auto& split : splits) {
            // New objects for each split, since the counter has moved on after 64 bytes.
            out::aes_ctr_t encrypt(v.type, key, counter);
            EXPECT_EQ(to_hex(process_in_pieces(encrypt, plaintext, split)), expected) << key.size() * 8;
            in::aes_ctr_t decrypt(v.type, key, counter);
            EXPECT_EQ(process_in_pieces(decrypt, from_hex(v.ciphertext), split), plaintext) << key.size() * 8;
        }
        EXPECT_EQ(out::aes_ctr_t(v.type, key, counter).block_size(), 16u);
        EXPECT_EQ(in::aes_ctr_t(v.type, key, counter).block_size(), 16u);
    }
}

TEST(ssh_cipher, wrong_key_or_iv_lengths_are_refused) {
    // A 16-byte key would suit AES-128, but AES-256 needs 32. In the second case the key is right
    // and the initial value is 16 bytes instead of 8.
    EXPECT_THROW(out::aes_ctr_t(aes_type_t::aes_256, std::string(16, 'k'), std::string(16, 'i')),
                 std::invalid_argument);
    EXPECT_THROW(in::triple_des_cbc_t(std::string(24, 'k'), std::string(16, 'i')), std::invalid_argument);
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
    return out;
}

TEST(ssh_cipher, triple_des_cbc_matches_openssl_enc_and_keeps_a_partial_block) {
    const auto dir = ssh_crypto_test::scratch_dir();
    const std::string key = random_bytes(24);
    const std::string iv = random_bytes(8);
    const std::string plaintext = random_bytes(64);
    ssh_crypto_test::write_file(dir / "plain", plaintext);
    // Without -nopad openssl would add a whole block of padding, 72 bytes for 64, and the sizes
    // would no longer agree.
    const auto result = ssh_crypto_test::run("openssl enc -des-ede3-cbc -nopad -K " + to_hex(key) + " -iv " +
                                             to_hex(iv) + " -in '" + (dir / "plain").string() + "'");
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.output.size(), 64u);

    out::triple_des_cbc_t encrypt(key, iv);
    EXPECT_EQ(encrypt.block_size(), 8u);
    // The chaining value carries over from call to call.
    EXPECT_EQ(to_hex(process_in_pieces(encrypt, plaintext, {8, 24, 32})), to_hex(result.output));
    in::triple_des_cbc_t decrypt(key, iv);
    EXPECT_EQ(decrypt.block_size(), 8u);
    // Cut differently from the encryption: the pieces need not match as long as each holds whole
    // 8-byte blocks.
    EXPECT_EQ(process_in_pieces(decrypt, result.output, {40, 24}), plaintext);

    // 12 bytes: the first 8 are transformed, the last 4 stay as they are.
    out::triple_des_cbc_t fresh(key, iv);
    std::string twelve = plaintext.substr(0, 12);
    fresh.process(twelve.data(), twelve.size());
    // Matches the reference only because `fresh` starts from the initial value again; the chaining
    // value in `encrypt` has already moved on.
    EXPECT_EQ(to_hex(twelve.substr(0, 8)), to_hex(result.output.substr(0, 8)));
    EXPECT_EQ(twelve.substr(8), plaintext.substr(8, 4));
    std::filesystem::remove_all(dir);
}

TEST(ssh_cipher, every_cipher_round_trips_its_own_output) {
    // The factories hide the constructors' differences, so triple DES, which takes no type, can
    // share the loop with AES.
    struct pair_t {
        const char* name;
        std::size_t key_size;
        std::size_t iv_size;
        std::function<std::unique_ptr<out_cipher_t>(const std::string&, const std::string&)> out;
        std::function<std::unique_ptr<in_cipher_t>(const std::string&, const std::string&)> in;
    };
    // The initial value has 16 bytes for every key size, because it is as long as the AES block
    // and not the key.
    const auto aes_pair = [](const char* name, aes_type_t type, std::size_t key_size) {
        return pair_t{
            name, key_size, 16,
            [type](const std::string& k, const std::string& i) { return std::make_unique<out::aes_ctr_t>(type, k, i); },
            [type](const std::string& k, const std::string& i) { return std::make_unique<in::aes_ctr_t>(type, k, i); }};
    };
    const pair_t pairs[] = {
        aes_pair("aes128-ctr", aes_type_t::aes_128, 16),
        aes_pair("aes192-ctr", aes_type_t::aes_192, 24),
        aes_pair("aes256-ctr", aes_type_t::aes_256, 32),
        {"3des-cbc", 24, 8,
         [](const std::string& k, const std::string& i) { return std::make_unique<out::triple_des_cbc_t>(k, i); },
         [](const std::string& k, const std::string& i) { return std::make_unique<in::triple_des_cbc_t>(k, i); }},
    };
    for (const auto& p : pairs) {
        const std::string key = random_bytes(p.key_size);
        const std::string iv = random_bytes(p.iv_size);
        auto encrypt = p.out(key, iv);
        auto decrypt = p.in(key, iv);
        // Several packets in a row, as a connection sends them.
        for (std::size_t size : {16u, 48u, 65536u, 32u}) {
            const std::string packet = random_bytes(size);
            std::string wire = packet;
            encrypt->process(wire.data(), wire.size());
            // A cipher that did nothing would pass the round trip, so the wire form has to differ
            // from the packet.
            EXPECT_NE(wire, packet) << p.name;
            decrypt->process(wire.data(), wire.size());
            EXPECT_EQ(wire, packet) << p.name << " " << size;
        }
    }
}

}  // namespace
