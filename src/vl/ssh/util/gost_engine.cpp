#include "vl/ssh/util/gost_engine.hpp"

#include "vl/ssh/exception.hpp"
#include "vl/ssh/util/gost_substitution_block.hpp"
#include "vl/ssh/util/scoped_context.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vl::ssh::util {

namespace {

constexpr int gost_hash_nid = 809;  // GOST R 34.11-94
constexpr int gost_mac_nid = 815;   // GOST 28147-89 MAC

// The per-context data of libengine-gost-openssl 3.0 (the layout its GOST R 34.11-94 and
// GOST 28147-89 MAC methods report through their context sizes). Only these sizes are
// accepted; another engine version is refused rather than written into.
struct engine_cipher_context_t {
    std::uint32_t master_key[8];
    std::uint32_t key[8];
    std::uint32_t mask[8];
    std::uint32_t tables[4][256];
};

struct engine_hash_state_t {
    long long length;
    engine_cipher_context_t* cipher;
    int left;
    unsigned char h[32];
    unsigned char s[32];
    unsigned char remainder[32];
};

struct engine_hash_context_t {
    engine_hash_state_t state;
    engine_cipher_context_t cipher;
};

struct engine_mac_context_t {
    engine_cipher_context_t cipher;
    unsigned char buffer[8];
    unsigned char partial_block[8];
    unsigned int count;
    int key_meshing;
    int bytes_left;
    int key_set;
    int digest_size;
};

static_assert(sizeof(engine_hash_context_t) == 4312);
static_assert(sizeof(engine_mac_context_t) == 4228);

void write_tables(engine_cipher_context_t& cipher) {
    static_assert(sizeof cipher.tables == sizeof gost_substitution_block);
    std::memcpy(cipher.tables, gost_substitution_block.data(), sizeof cipher.tables);
}

// Counts the runs of the replacement, so the self-test sees that it is in force.
unsigned long hash_inits = 0;

int hash_init(EVP_MD_CTX* ctx) {
    ++hash_inits;
    auto* c = static_cast<engine_hash_context_t*>(EVP_MD_CTX_md_data(ctx));
    std::memset(&c->state, 0, sizeof c->state);
    write_tables(c->cipher);
    c->state.cipher = &c->cipher;
    return 1;
}

int mac_init(EVP_MD_CTX* ctx) {
    auto* c = static_cast<engine_mac_context_t*>(EVP_MD_CTX_md_data(ctx));
    std::memset(c->buffer, 0, sizeof c->buffer);
    std::memset(c->partial_block, 0, sizeof c->partial_block);
    c->count = 0;
    c->bytes_left = 0;
    // As the engine's own initialisation: CryptoPro key meshing, a 4-byte MAC.
    c->key_meshing = 1;
    c->digest_size = 4;
    write_tables(c->cipher);
    return 1;
}

// What the digest selector of the engine answers while a holder exists.
struct selector_state_t {
    ENGINE_DIGESTS_PTR saved = nullptr;
    const EVP_MD* hash = nullptr;
    const EVP_MD* mac = nullptr;
};
selector_state_t selector_state;

EVP_MD* replacement(ENGINE* engine, int nid, std::size_t context_size, int (*init)(EVP_MD_CTX*)) {
    const EVP_MD* own = ENGINE_get_digest(engine, nid);
    if (own == nullptr) {
        throw openssl_error("ENGINE_get_digest");
    }
    const int size = EVP_MD_meth_get_app_datasize(own);
    if (size < 0 || static_cast<std::size_t>(size) != context_size) {
        throw std::runtime_error("GOST engine: unsupported version (digest " + std::to_string(nid) + " keeps " +
                                 std::to_string(size) + " bytes per context, expected " + std::to_string(context_size) +
                                 ")");
    }
    // OpenSSL 3 keeps a duplicate (EVP_MD_meth_dup) from taking another initialisation, so the
    // copy is built field by field.
    EVP_MD* copy = EVP_MD_meth_new(EVP_MD_type(own), EVP_MD_pkey_type(own));
    if (copy == nullptr) {
        throw openssl_error("EVP_MD_meth_new");
    }
    // clang-format off
    if (EVP_MD_meth_set_result_size(copy, EVP_MD_size(own)) != 1 ||
        EVP_MD_meth_set_input_blocksize(copy, EVP_MD_block_size(own)) != 1 ||
        EVP_MD_meth_set_app_datasize(copy, size) != 1 ||
        EVP_MD_meth_set_flags(copy, EVP_MD_meth_get_flags(own)) != 1 ||
        EVP_MD_meth_set_init(copy, init) != 1 ||
        EVP_MD_meth_set_update(copy, EVP_MD_meth_get_update(own)) != 1 ||
        EVP_MD_meth_set_final(copy, EVP_MD_meth_get_final(own)) != 1 ||
        EVP_MD_meth_set_copy(copy, EVP_MD_meth_get_copy(own)) != 1 ||
        EVP_MD_meth_set_cleanup(copy, EVP_MD_meth_get_cleanup(own)) != 1 ||
        EVP_MD_meth_set_ctrl(copy, EVP_MD_meth_get_ctrl(own)) != 1) {
        EVP_MD_meth_free(copy);
        throw openssl_error("EVP_MD_meth_set");
    }
    // clang-format on
    return copy;
}

// GOST R 34.11-94 of "abc" with the CryptoPro parameter set.
// clang-format off
constexpr std::array<unsigned char, 32> abc_digest = {
    0xb2, 0x85, 0x05, 0x6d, 0xbf, 0x18, 0xd7, 0x39, 0x2d, 0x76, 0x77, 0x36, 0x95, 0x24, 0xdd, 0x14,
    0x74, 0x74, 0x59, 0xed, 0x81, 0x43, 0x99, 0x7e, 0x16, 0x3b, 0x29, 0x86, 0xf9, 0x2f, 0xd4, 0x2c};
// clang-format on

void self_test() {
    const EVP_MD* md = EVP_get_digestbynid(gost_hash_nid);
    if (md == nullptr) {
        throw std::runtime_error("GOST engine self-test: no GOST R 34.11-94 digest");
    }
    scoped_md_ctx_t ctx;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    const unsigned long inits_before = hash_inits;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        throw openssl_error("EVP_DigestInit_ex");
    }
    const bool replaced = hash_inits != inits_before;
    if (EVP_DigestUpdate(ctx.get(), "abc", 3) != 1) {
        throw openssl_error("EVP_DigestUpdate");
    }
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
        throw openssl_error("EVP_DigestFinal_ex");
    }
    if (!replaced) {
        throw std::runtime_error("GOST engine self-test: the hash initialisation was not replaced");
    }
    if (size != abc_digest.size() || std::memcmp(out.data(), abc_digest.data(), size) != 0) {
        throw std::runtime_error("GOST engine self-test: wrong GOST R 34.11-94 digest");
    }
}

}  // namespace

void gost_engine_t::engine_release_t::operator()(ENGINE* e) const noexcept {
    ENGINE_finish(e);
    ENGINE_free(e);
}

gost_engine_t::gost_engine_t() {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    ENGINE* engine = ENGINE_by_id("gost");
    if (engine == nullptr) {
        throw openssl_error("ENGINE_by_id");
    }
    if (ENGINE_init(engine) != 1) {
        ENGINE_free(engine);
        throw openssl_error("ENGINE_init");
    }
    engine_.reset(engine);

    if (ENGINE_register_ciphers(engine) != 1) {
        throw openssl_error("ENGINE_register_ciphers");
    }
    if (ENGINE_register_digests(engine) != 1) {
        throw openssl_error("ENGINE_register_digests");
    }
    if (ENGINE_register_pkey_meths(engine) != 1) {
        throw openssl_error("ENGINE_register_pkey_meths");
    }
    if (ENGINE_register_pkey_asn1_meths(engine) != 1) {
        throw openssl_error("ENGINE_register_pkey_asn1_meths");
    }

    hash_method_.reset(replacement(engine, gost_hash_nid, sizeof(engine_hash_context_t), hash_init));
    mac_method_.reset(replacement(engine, gost_mac_nid, sizeof(engine_mac_context_t), mac_init));

    selector_state = {ENGINE_get_digests(engine), hash_method_.get(), mac_method_.get()};
    if (ENGINE_set_digests(engine, select_digest) != 1) {
        selector_state = {};
        throw openssl_error("ENGINE_set_digests");
    }
    try {
        self_test();
    } catch (...) {
        ENGINE_set_digests(engine, selector_state.saved);
        selector_state = {};
        throw;
    }
}

gost_engine_t::~gost_engine_t() {
    ENGINE_set_digests(engine_.get(), selector_state.saved);
    selector_state = {};
}

int gost_engine_t::select_digest(ENGINE* engine, const EVP_MD** digest, const int** nids, int nid) {
    if (digest != nullptr && nid == gost_hash_nid && selector_state.hash != nullptr) {
        *digest = selector_state.hash;
        return 1;
    }
    if (digest != nullptr && nid == gost_mac_nid && selector_state.mac != nullptr) {
        *digest = selector_state.mac;
        return 1;
    }
    return selector_state.saved != nullptr ? selector_state.saved(engine, digest, nids, nid) : 0;
}

}  // namespace vl::ssh::util
