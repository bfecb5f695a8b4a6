#include "hostkey_support.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/hostkey_signature_verifier/sync.hpp"
#include "vl/ssh/signature_capable_hostkey/x509v3_gost2001.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/gost_engine.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

namespace {

using namespace vl::ssh;
using namespace ssh_crypto_test;
using vl::ssh::util::to_hex;
namespace signer = vl::ssh::signature_capable_hostkey;
namespace verifier = vl::ssh::hostkey_signature_verifier;
using gost_verifier_t = verifier::detail::sync_t<verifier::x509v3_gost2001_t>;

const std::string exchange_hash = "exchange hash \x01\x02\x03";

class gost_hostkey : public ::testing::Test {
protected:
    util::gost_engine_t engine;
    boost::asio::io_context io;

    static util::scoped_x509_store_t store(const std::string& name) {
        const std::string pem = name.empty() ? std::string() : read_file(fixtures() / name);
        return util::load_x509_store(pem.data(), pem.size());
    }
};

class gost_policy_t : public verifier::x509v3_gost2001_t::trust_t {
public:
    explicit gost_policy_t(policy_answer_t& answer) : answer_(answer) {}
    void check(const std::shared_ptr<verifier::x509v3_gost2001_t::verify_context_t>& context,
               verifier::verify_handler_t handler) override {
        ++answer_.asked;
        EXPECT_NE(context->leaf_certificate.get(), nullptr);
        answer_.kind == policy_answer_t::kind_t::accept ? handler(nullptr, true) : handler(nullptr, false);
    }

private:
    policy_answer_t& answer_;
};

struct result_t {
    int calls = 0;
    bool valid = false;
};

result_t verify_with(util::scoped_x509_store_t ca, const std::string& key_blob, const std::string& data,
                     const std::string& signature_blob, policy_answer_t& answer) {
    gost_verifier_t v(std::move(ca), std::make_unique<gost_policy_t>(answer));
    result_t result;
    v.verify(key_blob, data, signature_blob, [&result](const exception_t* error, bool valid) {
        EXPECT_EQ(error, nullptr);
        ++result.calls;
        result.valid = valid;
    });
    return result;
}

std::string gost_key_blob(const util::certificate_chain_t& chain, std::uint32_t ocsp = 0) {
    std::string blob;
    util::write_string(blob, std::string("x509v3-gost2001@tarnd.example"));
    util::write_uint32(blob, static_cast<std::uint32_t>(chain.size()));
    for (const auto& c : chain) {
        util::write_string(blob, c);
    }
    util::write_uint32(blob, ocsp);
    for (std::uint32_t i = 0; i < ocsp; ++i) {
        util::write_string(blob, std::string("ocsp response"));
    }
    return blob;
}

std::string gost_signature_blob(const std::string& value) {
    std::string blob;
    util::write_string(blob, std::string("gost2001@tarnd.example"));
    util::write_string(blob, value);
    return blob;
}

// `openssl dgst -engine gost -md_gost94 -sign` over the given bytes.
std::string openssl_gost_sign(const std::string& key, const std::string& bytes) {
    const auto dir = scratch_dir();
    write_file(dir / "in", bytes);
    const auto result = run("openssl dgst -engine gost -md_gost94 -sign '" + (fixtures() / key).string() + "' '" +
                            (dir / "in").string() + "' 2>/dev/null");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(result.status, 0);
    return result.output;
}

std::string sha1(const std::string& data) { return util::digest_t(util::digest_type_t::sha1).digest(data); }

TEST_F(gost_hostkey, our_signature_over_the_sha1_digest_verifies_with_openssl_dgst) {
    const auto chain = load_chain("leaf_with_ca.pem");
    signer::x509v3_gost2001_t key(io, load_private_key("leaf_key.pem"), chain);
    EXPECT_EQ(key.name(), "x509v3-gost2001@tarnd.example");
    EXPECT_EQ(to_hex(key.public_key_blob()), to_hex(gost_key_blob(chain)));
    const std::string blob = sign(key, io, exchange_hash);
    util::in_payload_t in(blob.data(), blob.size());
    EXPECT_EQ(in.read_string_copy(), "gost2001@tarnd.example");
    const std::string value = in.read_string_copy();
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(value.size(), 64u);

    const auto dir = scratch_dir();
    write_file(dir / "sig", value);
    write_file(dir / "digest", sha1(exchange_hash));
    write_file(dir / "data", exchange_hash);
    const std::string verify = "openssl dgst -engine gost -md_gost94 -verify '" +
                               (fixtures() / "leaf_pub.pem").string() + "' -signature '" + (dir / "sig").string() +
                               "' ";
    EXPECT_EQ(run(verify + "'" + (dir / "digest").string() + "' 2>/dev/null").output, "Verified OK\n");
    EXPECT_NE(run(verify + "'" + (dir / "data").string() + "' 2>/dev/null").output, "Verified OK\n")
        << "the signature covers SHA-1(data), not the data";
    std::filesystem::remove_all(dir);
}

TEST_F(gost_hostkey, chain_and_signature_cases) {
    const std::string good_signature = gost_signature_blob(openssl_gost_sign("leaf_key.pem", sha1(exchange_hash)));
    struct case_t {
        const char* name;
        const char* ca;
        const char* chain;
        std::string signature;
        bool valid;
    };
    const case_t cases[] = {
        {"good chain", "ca.pem", "leaf.pem", good_signature, true},
        {"good chain with the CA in the blob", "ca.pem", "leaf_with_ca.pem", good_signature, true},
        {"expired leaf", "ca.pem", "expired.pem",
         gost_signature_blob(openssl_gost_sign("expired_key.pem", sha1(exchange_hash))), false},
        {"leaf of another CA", "ca.pem", "stranger.pem",
         gost_signature_blob(openssl_gost_sign("stranger_key.pem", sha1(exchange_hash))), false},
        {"no CA configured", "", "leaf.pem", good_signature, false},
        {"signature over the data itself", "ca.pem", "leaf.pem",
         gost_signature_blob(openssl_gost_sign("leaf_key.pem", exchange_hash)), false},
        {"signature of other data", "ca.pem", "leaf.pem",
         gost_signature_blob(openssl_gost_sign("leaf_key.pem", sha1(exchange_hash + "x"))), false},
    };
    for (const auto& c : cases) {
        policy_answer_t answer;
        const auto result =
            verify_with(store(c.ca), gost_key_blob(load_chain(c.chain)), exchange_hash, c.signature, answer);
        EXPECT_EQ(answer.asked, 1) << c.name;
        EXPECT_EQ(result.calls, 1) << c.name;
        EXPECT_EQ(result.valid, c.valid) << c.name;
    }
}

TEST_F(gost_hostkey, our_signer_and_verifier_agree_and_ocsp_responses_are_skipped) {
    signer::x509v3_gost2001_t key(io, load_private_key("leaf_key.pem"), load_chain("leaf.pem"));
    const std::string blob = sign(key, io, exchange_hash);
    for (std::uint32_t ocsp : {0u, 2u}) {
        policy_answer_t answer;
        EXPECT_TRUE(
            verify_with(store("ca.pem"), gost_key_blob(load_chain("leaf.pem"), ocsp), exchange_hash, blob, answer)
                .valid)
            << ocsp;
    }
}

TEST_F(gost_hostkey, a_refusing_policy_is_final) {
    policy_answer_t answer;
    answer.kind = policy_answer_t::kind_t::refuse;
    const auto result =
        verify_with(store("ca.pem"), gost_key_blob(load_chain("leaf.pem")), exchange_hash,
                    gost_signature_blob(openssl_gost_sign("leaf_key.pem", sha1(exchange_hash))), answer);
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.valid);
}

TEST_F(gost_hostkey, format_errors) {
    const std::string signature = gost_signature_blob(std::string(64, 's'));
    std::string wrong_name;
    util::write_string(wrong_name, std::string("ssh-rsa"));
    util::write_string(wrong_name, std::string(64, 's'));
    struct case_t {
        std::string key;
        std::string signature;
        const char* context;
    };
    const case_t cases[] = {
        {gost_key_blob({}), signature, "x509v3-gost2001@tarnd.example: No certificates provided"},
        {gost_key_blob(load_chain("rsa_cert.pem")), signature,
         "x509v3-gost2001@tarnd.example: Provided certificate does not contain GOST 2001 public key"},
        {gost_key_blob({"not DER"}), signature, "x509v3-gost2001@tarnd.example: Certificate parse error"},
        {gost_key_blob(load_chain("leaf.pem")) + "x", signature,
         "x509v3-gost2001@tarnd.example: Invalid hostkey format"},
        {gost_signature_blob("x"), signature, "x509v3-gost2001@tarnd.example: Invalid hostkey format"},
        // The signature blob is read first.
        {"malformed", wrong_name, "x509v3-gost2001@tarnd.example: Invalid signature format"},
        {gost_key_blob(load_chain("leaf.pem")), signature + "x",
         "x509v3-gost2001@tarnd.example: Invalid signature format"},
        // A count that promises more certificates than there are.
        {gost_key_blob(load_chain("leaf.pem")).replace(33, 4, std::string("\xff\xff\xff\xff", 4)), signature,
         "Unexpected end of packet"},
    };
    for (const auto& c : cases) {
        policy_answer_t answer;
        gost_verifier_t v(store("ca.pem"), std::make_unique<gost_policy_t>(answer));
        try {
            v.verify(c.key, exchange_hash, c.signature, [](const exception_t*, bool) { ADD_FAILURE(); });
            ADD_FAILURE() << "no error: " << c.context;
        } catch (const exception_t& e) {
            EXPECT_EQ(e.context(), c.context);
            EXPECT_EQ(e.code(), make_error_code(vl::ssh::error_t::protocol_error));
        }
        EXPECT_EQ(answer.asked, 0) << c.context;
    }
}

void expect_ssh_error(const std::function<void()>& load, vl::ssh::error_t code, const char* text) {
    try {
        load();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(code));
        EXPECT_STREQ(e.what(), text);
    }
}

TEST_F(gost_hostkey, certificate_loaders) {
    // Three certificates in file order, as `openssl x509 -outform DER` writes each.
    const auto chain = load_chain("leaf_chain.pem");
    ASSERT_EQ(chain.size(), 3u);
    const char* files[] = {"leaf.pem", "ca.pem", "other_ca.pem"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto der = run("openssl x509 -outform DER -in '" + (fixtures() / files[i]).string() + "'");
        EXPECT_EQ(chain[i], der.output) << files[i];
    }

    const std::string leaf = read_file(fixtures() / "leaf_with_ca.pem");
    const auto key = load_private_key("leaf_key.pem");
    EXPECT_EQ(util::load_certificate_chain_for_key(key, leaf.data(), leaf.size()).size(), 2u);
    // Only the first certificate counts.
    const std::string stranger_first = read_file(fixtures() / "stranger.pem") + leaf;
    expect_ssh_error([&] { util::load_certificate_chain_for_key(key, stranger_first.data(), stranger_first.size()); },
                     vl::ssh::error_t::key_pair_mismatch, "Key pair mismatch");

    const std::string no_certificate = "text\n" + read_file(fixtures() / "leaf_key.pem");
    expect_ssh_error(
        [&] {
            util::scoped_bio_t bio(no_certificate.data(), no_certificate.size());
            util::load_certificate_chain(bio);
        },
        vl::ssh::error_t::empty_certificate_chain, "Empty certificate chain");
    const std::string truncated = leaf.substr(0, leaf.find("-----END"));
    expect_ssh_error(
        [&] {
            util::scoped_bio_t bio(truncated.data(), truncated.size());
            util::load_certificate_chain(bio);
        },
        vl::ssh::error_t::invalid_x509_certificate, "Invalid X.509 certificate");
    std::string encrypted = leaf;
    encrypted.insert(encrypted.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0123456789ABCDEF\n\n");
    expect_ssh_error([&] { util::load_x509_store(encrypted.data(), encrypted.size()); },
                     vl::ssh::error_t::encrypted_private_key, "Encrypted private key is not supported");

    const auto empty = util::load_x509_store("", 0);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(empty.get())), 0);
    const std::string two = read_file(fixtures() / "ca.pem") + read_file(fixtures() / "other_ca.pem");
    const auto both = util::load_x509_store(two.data(), two.size());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(both.get())), 2);
}

TEST(ssh_handles, release_functions) {
    int released = 0;
    {
        util::scoped_x509_t none(nullptr, [&released](X509*) { ++released; });
    }
    EXPECT_EQ(released, 0);
    X509* certificate = X509_new();
    {
        util::scoped_x509_t borrowed(certificate, util::scoped_x509_t::borrowing);
        util::scoped_x509_t moved(std::move(borrowed));
        EXPECT_EQ(borrowed.get(), nullptr);
        EXPECT_EQ(moved.get(), certificate);
    }
    EXPECT_EQ(X509_up_ref(certificate), 1) << "still alive";
    X509_free(certificate);
    {
        util::scoped_x509_t counted(certificate, [&released](X509* p) {
            ++released;
            X509_free(p);
        });
    }
    EXPECT_EQ(released, 1);
}

}  // namespace
