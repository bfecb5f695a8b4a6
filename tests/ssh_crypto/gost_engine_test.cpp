#include "support/crypto_support.hpp"

#include "vl/ssh/util/gost_engine.hpp"
#include "vl/ssh/util/scoped_context.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/rand.h>

namespace {

using namespace vl::ssh::util;
using vl::ssh::util::to_hex;

std::string gost94(const std::string& data) {
    const EVP_MD* md = EVP_get_digestbynid(809);
    if (md == nullptr) {
        return "no digest";
    }
    scoped_md_ctx_t ctx;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), data.size()), 1);
    EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out, &size), 1);
    return to_hex(std::string(reinterpret_cast<char*>(out), size));
}

TEST(ssh_gost_engine, replaces_the_hash_method_while_it_exists) {
    // Before the holder exists the engine answers with its own methods.
    ENGINE* other = ENGINE_by_id("gost");
    ASSERT_NE(other, nullptr);
    const EVP_MD* own = ENGINE_get_digest(other, 809);
    ASSERT_NE(own, nullptr);
    const auto own_init = EVP_MD_meth_get_init(own);
    const auto own_mac_init = EVP_MD_meth_get_init(ENGINE_get_digest(other, 815));
    ENGINE* engine = nullptr;
    {
        gost_engine_t holder;
        engine = ENGINE_get_digest_engine(809);  // the holder's engine, now the default
        ASSERT_NE(engine, nullptr);
        const EVP_MD* during = ENGINE_get_digest(engine, 809);
        ASSERT_NE(during, nullptr);
        EXPECT_NE(EVP_MD_meth_get_init(during), own_init);
        const EVP_MD* mac = ENGINE_get_digest(engine, 815);
        ASSERT_NE(mac, nullptr);
        EXPECT_NE(EVP_MD_meth_get_init(mac), own_mac_init);
        // Other requests still reach the engine's own selector.
        EXPECT_NE(ENGINE_get_digest(engine, NID_id_GostR3411_2012_256), nullptr);
        // GOST R 34.11-94 of "abc", CryptoPro parameter set (the published test value).
        EXPECT_EQ(gost94("abc"), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
    }
    const EVP_MD* after = ENGINE_get_digest(engine, 809);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(EVP_MD_meth_get_init(after), own_init);
    EXPECT_EQ(EVP_MD_meth_get_init(ENGINE_get_digest(engine, 815)), own_mac_init);
    ENGINE_finish(engine);
    ENGINE_free(other);
}

// The replaced initialisation hashes as the stock command line does, on data of many blocks.
TEST(ssh_gost_engine, hashes_as_the_openssl_command_line) {
    gost_engine_t holder;
    const auto dir = ssh_crypto_test::scratch_dir();
    std::string data(100000, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size())), 1);
    ssh_crypto_test::write_file(dir / "data", data);
    const auto result =
        ssh_crypto_test::run("openssl dgst -engine gost -md_gost94 -r '" + (dir / "data").string() + "' 2>/dev/null");
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output.substr(0, 64), gost94(data));
    std::filesystem::remove_all(dir);
}

TEST(ssh_gost_engine, a_missing_engine_fails_construction) {
    // ENGINE_by_id searches OPENSSL_ENGINES, read when the engine is first looked for.
    ASSERT_EQ(setenv("OPENSSL_ENGINES", "/nonexistent", 1), 0);
    try {
        gost_engine_t holder;
        ADD_FAILURE() << "constructed without an engine";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ENGINE_by_id: ", 0), 0u) << e.what();
    }
}

}  // namespace
