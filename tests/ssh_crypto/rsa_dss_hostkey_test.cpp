/*
 * Runs the host key signers and the ssh-rsa signature verifier against paramiko and the openssl
 * command line, using the same fixture keys on both sides. Signers are built on an io_context and
 * deliver their signatures through a callback; the resulting blobs are parsed here or handed to
 * the outside tool. The verifier gets its trust decision from a policy that reads its answer from
 * a variable of the test, and reports into a recorder that counts its calls. Policy and recorder
 * hold only references, so the answer and the outcome must outlive the verifier and any handler
 * still pending.
 */
#include "hostkey_support.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_dss.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_rsa.hpp"
#include "vl/ssh/signature_capable_hostkey/x509v3_ssh_rsa.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include "vl/ssh/util/hex.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::ssh;
using namespace ssh_crypto_test;
using vl::ssh::util::to_hex;
namespace signer = vl::ssh::signature_capable_hostkey;
namespace verifier = vl::ssh::hostkey_signature_verifier;

// Runs a paramiko snippet with the given hex arguments; prints what it prints.
command_result_t paramiko(const std::string& code, const std::vector<std::string>& arguments) {
    // The directory belongs to this one call and is removed below, after the script has finished
    // with it.
    const auto dir = scratch_dir();
    write_file(dir / "check.py", "import sys, paramiko\nargs = [bytes.fromhex(a) for a in sys.argv[1:]]\n" + code);
    std::string command = python() + " '" + (dir / "check.py").string() + "'";
    for (const auto& a : arguments) {
        // An empty argument is written as '' so that the shell still passes it. Dropped, it would
        // shift the later entries of args by one place; kept, bytes.fromhex turns it into empty
        // bytes.
        command += " " + (a.empty() ? std::string("''") : to_hex(a));
    }
    // stderr joins the output, so a Python traceback shows up in the text that the caller compares
    // and prints on a mismatch.
    auto result = run(command + " 2>&1");
    std::filesystem::remove_all(dir);
    return result;
}

const std::string exchange_hash = "the exchange hash: any bytes \x00\x01\xff";

TEST(ssh_hostkey_rsa_dss, our_ssh_rsa_and_ssh_dss_signatures_verify_in_paramiko) {
    boost::asio::io_context io;
    signer::ssh_rsa_t rsa(io, load_rsa("rsa.pem"));
    signer::ssh_dss_t dss(io, load_dsa("dsa.pem"));
    EXPECT_EQ(rsa.name(), "ssh-rsa");
    EXPECT_EQ(dss.name(), "ssh-dss");
    // paramiko reads our public blobs as its keys and checks our signature blobs with them.
    const std::string code =
        "key = (paramiko.RSAKey if args[0].startswith(b'\\0\\0\\0\\7ssh-rsa') else paramiko.DSSKey)(data=args[0])\n"
        "ok = key.verify_ssh_sig(args[1], paramiko.Message(args[2]))\n"
        "bad = key.verify_ssh_sig(args[1] + b'x', paramiko.Message(args[2]))\n"
        "print(ok, bad, key.get_name())\n";
    // Both signers go through the common interface, so one loop checks the virtual name,
    // public_key_blob and signing paths of each.
    for (signature_capable_hostkey_t* key :
         {static_cast<signature_capable_hostkey_t*>(&rsa), static_cast<signature_capable_hostkey_t*>(&dss)}) {
        for (int round = 0; round < 3; ++round) {
            // The round number makes the signed data differ each time, so a signature left over
            // from an earlier round would not verify.
            const std::string data = exchange_hash + std::to_string(round);
            const std::string blob = sign(*key, io, data);
            // The snippet picks the key class by the first eleven bytes of the public blob: the
            // four-byte length 7 followed by ssh-rsa means RSAKey, anything else DSSKey. It builds
            // a new Message for each check, because reading a Message moves its position.
            const auto result = paramiko(code, {key->public_key_blob(), data, blob});
            // For the RSA key the expected line is "True False ssh-rsa": the data itself verifies,
            // the same data with an x appended does not.
            EXPECT_EQ(result.output, "True False " + key->name() + "\n") << result.output;
        }
    }
}

// The blobs as paramiko writes them for the same keys.
TEST(ssh_hostkey_rsa_dss, public_blobs_equal_paramikos) {
    boost::asio::io_context io;
    signer::ssh_rsa_t rsa(io, load_rsa("rsa.pem"));
    signer::ssh_dss_t dss(io, load_dsa("dsa.pem"));
    // Each print ends its line, so the output is two hex lines, the RSA blob first; the expected
    // text below joins ours in the same order.
    const auto listed = run(python() + " -c \"import paramiko;d='" + fixtures().string() +
                            "';print(paramiko.RSAKey(filename=d+'/rsa.pem').asbytes().hex());"
                            "print(paramiko.DSSKey(filename=d+'/dsa.pem').asbytes().hex())\"");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, to_hex(rsa.public_key_blob()) + "\n" + to_hex(dss.public_key_blob()) + "\n");
}

TEST(ssh_hostkey_rsa_dss, rsa_signature_value_verifies_with_openssl_dgst) {
    boost::asio::io_context io;
    signer::ssh_rsa_t rsa(io, load_rsa("rsa.pem"));
    const std::string blob = sign(rsa, io, exchange_hash);
    // The payload reader works on the bytes of blob without copying them, so blob has to live as
    // long as the reader.
    util::in_payload_t in(blob.data(), blob.size());
    EXPECT_EQ(in.read_string_copy(), "ssh-rsa");
    const std::string value = in.read_string_copy();
    EXPECT_TRUE(in.empty());
    // An RSA signature is as long as the modulus, here 256 * 8 = 2048 bits, with leading zero
    // bytes kept.
    EXPECT_EQ(value.size(), 256u) << "the modulus length";
    const auto dir = scratch_dir();
    write_file(dir / "data", exchange_hash);
    write_file(dir / "sig", value);
    // openssl hashes the data file with SHA-1 and expects the bare signature value, which is why
    // the name and length prefixes were stripped off first.
    const auto result = run("openssl dgst -sha1 -verify '" + (fixtures() / "rsa_pub.pem").string() + "' -signature '" +
                            (dir / "sig").string() + "' '" + (dir / "data").string() + "'");
    EXPECT_EQ(result.output, "Verified OK\n");
    std::filesystem::remove_all(dir);
}

TEST(ssh_hostkey_rsa_dss, dss_signature_is_forty_bytes_of_r_and_s) {
    boost::asio::io_context io;
    signer::ssh_dss_t dss(io, load_dsa("dsa.pem"));
    // r and s differ with every signature, and now and then one of them has a zero leading byte.
    // It must then be padded to its full width, so several rounds give a shortened value more
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        const std::string blob = sign(dss, io, exchange_hash + std::to_string(round));
        util::in_payload_t in(blob.data(), blob.size());
        EXPECT_EQ(in.read_string_copy(), "ssh-dss");
        // r and s take 20 bytes each, side by side, without length prefixes of their own; 20 + 20
        // = 40.
        EXPECT_EQ(in.read_string().size(), 40u);
        EXPECT_TRUE(in.empty());
    }
}

TEST(ssh_hostkey_rsa_dss, x509v3_ssh_rsa_carries_the_chain_and_signs_as_ssh_rsa) {
    boost::asio::io_context io;
    const auto chain = load_chain("rsa_cert.pem");
    signer::x509v3_ssh_rsa_t key(io, load_rsa("rsa.pem"), chain);
    EXPECT_EQ(key.name(), "x509v3-ssh-rsa");
    // The blob is built by hand: the name, the number of certificates, the certificates, then the
    // number of OCSP responses. With counts 1 and 0 it matches only if the fixture chain holds a
    // single certificate.
    std::string expected;
    util::write_string(expected, std::string("x509v3-ssh-rsa"));
    util::write_uint32(expected, 1);
    util::write_string(expected, chain.front());
    util::write_uint32(expected, 0);
    EXPECT_EQ(to_hex(key.public_key_blob()), to_hex(expected));
    const std::string blob = sign(key, io, exchange_hash);
    util::in_payload_t in(blob.data(), blob.size());
    // The signature blob carries the plain name ssh-rsa although the key calls itself
    // x509v3-ssh-rsa, so a reader must not expect the two names to be equal.
    EXPECT_EQ(in.read_string_copy(), "ssh-rsa");
}

TEST(ssh_hostkey_rsa_dss, a_signer_destroyed_before_delivery_never_calls_back) {
    boost::asio::io_context io;
    bool called = false;
    {
        signer::ssh_rsa_t rsa(io, load_rsa("rsa.pem"));
        // The signer leaves scope right after this call, before the loop has run. The flag is
        // declared outside the scope, so even a wrongly delivered callback would write to a live
        // variable.
        rsa.sign(exchange_hash, [&called](const exception_t*, std::string) { called = true; });
    }
    // Anything the signer left queued runs here, and must notice that its owner is gone.
    io.run();
    EXPECT_FALSE(called);
}

// An ssh-rsa trust policy driven by the test.
class rsa_policy_t : public verifier::ssh_rsa_t::trust_t {
public:
    // The verifier owns the policy, so the test keeps the answer outside and reads the count and
    // the pending handler from there, even after the verifier is destroyed.
    explicit rsa_policy_t(policy_answer_t& answer) : answer_(answer) {}
    void check(const util::scoped_rsa_t& key, verifier::verify_handler_t handler) override {
        ++answer_.asked;
        EXPECT_NE(RSA_get0_n(key.get()), nullptr);
        // Handlers receive a pointer to the error, and the recorder keeps that pointer after check
        // has returned. A local exception would be gone by then, hence static.
        static const exception_t refusal = protocol_error("refused by policy", "test");
        // clang-format off
        switch (answer_.kind) {
        case policy_answer_t::kind_t::accept: handler(nullptr, true); break;
        case policy_answer_t::kind_t::refuse: handler(nullptr, false); break;
        case policy_answer_t::kind_t::fail: handler(&refusal, false); break;
        // The handler is moved out unanswered; check returns and the verifier stays undecided
        // until the test calls pending.
        case policy_answer_t::kind_t::later: answer_.pending = std::move(handler); break;
        }
        // clang-format on
    }

private:
    policy_answer_t& answer_;
};

// The count tells a missing callback from a repeated one. The error pointer is borrowed and may be
// read only while the exception it points to exists.
struct outcome_t {
    int calls = 0;
    const exception_t* error = nullptr;
    bool valid = false;
};

// The handler refers to the outcome it is given, so the outcome must still exist when the handler
// runs, however late.
verifier::verify_handler_t record(outcome_t& outcome) {
    return [&outcome](const exception_t* error, bool valid) {
        ++outcome.calls;
        outcome.error = error;
        outcome.valid = valid;
    };
}

struct paramiko_signature_t {
    std::string key_blob;
    std::string signature_blob;
};

// paramiko signs with the fixture key; the blobs are its own.
paramiko_signature_t paramiko_sign(const std::string& data) {
    const auto result =
        run(python() + " -c \"import paramiko;k=paramiko.RSAKey(filename='" + (fixtures() / "rsa.pem").string() +
            "');print(k.asbytes().hex());print(k.sign_ssh_data(bytes.fromhex('" + to_hex(data) +
            "'), 'ssh-rsa').asbytes().hex())\"");
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded here and the function carries on with whatever was printed.
    EXPECT_EQ(result.status, 0);
    const auto newline = result.output.find('\n');
    // The first line is the key blob, the rest the signature blob. The second part still ends with
    // the newline of the last print, which from_hex has to skip.
    return {from_hex(result.output.substr(0, newline)), from_hex(result.output.substr(newline + 1))};
}

TEST(ssh_hostkey_rsa_dss, ssh_rsa_verifier_accepts_paramiko_and_asks_the_policy_first) {
    const paramiko_signature_t theirs = paramiko_sign(exchange_hash);
    struct case_t {
        policy_answer_t::kind_t policy;
        std::string data;
        bool valid;
        bool error;
    };
    // A signature that does not match its data and a refusing policy both give valid = false
    // without an error; only a policy that fails itself hands over an error.
    const case_t cases[] = {
        {policy_answer_t::kind_t::accept, exchange_hash, true, false},
        {policy_answer_t::kind_t::accept, exchange_hash + "x", false, false},
        {policy_answer_t::kind_t::refuse, exchange_hash, false, false},
        {policy_answer_t::kind_t::fail, exchange_hash, false, true},
    };
    for (const auto& c : cases) {
        policy_answer_t answer;
        answer.kind = c.policy;
        verifier::ssh_rsa_t v(std::make_unique<rsa_policy_t>(answer));
        outcome_t outcome;
        v.verify(theirs.key_blob, c.data, theirs.signature_blob, record(outcome));
        // No loop is run: with a policy that answers inside check, the outcome is complete when
        // verify returns. The policy is asked once even where the signature turns out not to
        // match.
        EXPECT_EQ(answer.asked, 1);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.valid, c.valid);
        EXPECT_EQ(outcome.error != nullptr, c.error);
        if (c.error) {
            // The context joins the second argument of protocol_error and its first with a colon:
            // "test" and "refused by policy".
            EXPECT_EQ(outcome.error->context(), "test: refused by policy");
        }
    }
}

TEST(ssh_hostkey_rsa_dss, ssh_rsa_verifier_accepts_openssl_dgst_signatures_and_our_own) {
    boost::asio::io_context io;
    signer::ssh_rsa_t ours(io, load_rsa("rsa.pem"));
    const auto dir = scratch_dir();
    write_file(dir / "data", exchange_hash);
    // stderr is not merged here, because the output is the raw binary signature and has to stay
    // free of messages.
    const auto signed_by_openssl =
        run("openssl dgst -sha1 -sign '" + (fixtures() / "rsa.pem").string() + "' '" + (dir / "data").string() + "'");
    ASSERT_EQ(signed_by_openssl.status, 0);
    std::string openssl_blob;
    // openssl yields only the bare value, so the blob is completed by hand: the algorithm name,
    // then the value, each with its length in front.
    util::write_string(openssl_blob, std::string("ssh-rsa"));
    util::write_string(openssl_blob, signed_by_openssl.output);
    for (const std::string& blob : {openssl_blob, sign(ours, io, exchange_hash)}) {
        policy_answer_t answer;
        verifier::ssh_rsa_t v(std::make_unique<rsa_policy_t>(answer));
        outcome_t outcome;
        v.verify(ours.public_key_blob(), exchange_hash, blob, record(outcome));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.valid);
    }
    std::filesystem::remove_all(dir);
}

TEST(ssh_hostkey_rsa_dss, ssh_rsa_verifier_format_errors_are_thrown_before_the_policy) {
    const paramiko_signature_t theirs = paramiko_sign(exchange_hash);
    std::string dss_named = theirs.signature_blob;
    // Offset 4 skips the length field. Both names have seven characters, so the length 7 stays
    // right and only the name is wrong.
    dss_named.replace(4, 7, "ssh-dss");
    // The key's fields as they are, to rebuild it with one of them changed.
    vl::ssh::util::in_payload_t fields(theirs.key_blob.data(), theirs.key_blob.size());
    // The first field is the algorithm name; e and n follow in that order.
    fields.read_string();
    const std::string key_e = vl::ssh::util::to_string(fields.read_string());
    const std::string key_n = vl::ssh::util::to_string(fields.read_string());
    // Writes e and n as plain strings, not as mpints, so the blob can carry encodings that a
    // proper mpint writer would not produce.
    const auto key_of = [](const std::string& e_bytes, const std::string& n_bytes) {
        std::string blob;
        vl::ssh::util::write_string(blob, std::string_view("ssh-rsa"));
        vl::ssh::util::write_string(blob, e_bytes);
        vl::ssh::util::write_string(blob, n_bytes);
        return blob;
    };
    struct case_t {
        std::string key;
        std::string signature;
        const char* context;
    };
    // One byte too many at the end of either blob is a format error, and one too few makes the
    // last length run past the end. 0xFB has its top bit set and so reads as negative, an empty e
    // is zero, and one zero byte in front of an already minimal number is redundant.
    const case_t cases[] = {
        {theirs.key_blob + "x", theirs.signature_blob, "ssh-rsa: Invalid hostkey format"},
        {theirs.key_blob, theirs.signature_blob + "x", "ssh-rsa: Invalid signature format"},
        {theirs.key_blob, dss_named, "ssh-rsa: Invalid signature format"},
        {theirs.key_blob.substr(0, theirs.key_blob.size() - 1), theirs.signature_blob, "Unexpected end of packet"},
        {key_of("\xFB", key_n), theirs.signature_blob, "Mpint is not positive"},
        {key_of("", key_n), theirs.signature_blob, "Mpint is not positive"},
        {key_of(key_e, std::string(1, '\0') + key_n), theirs.signature_blob, "Non-minimal mpint"},
        {key_of(std::string(1, '\0') + key_e, key_n), theirs.signature_blob, "Non-minimal mpint"},
    };
    for (const auto& c : cases) {
        policy_answer_t answer;
        verifier::ssh_rsa_t v(std::make_unique<rsa_policy_t>(answer));
        outcome_t outcome;
        try {
            // Format errors leave verify as exceptions and do not go through the handler, so
            // callers have to be ready for both ways of failing.
            v.verify(c.key, exchange_hash, c.signature, record(outcome));
            ADD_FAILURE() << "no format error: " << c.context;
        } catch (const exception_t& e) {
            EXPECT_EQ(e.context(), c.context);
            EXPECT_EQ(e.code(), make_error_code(vl::ssh::error_t::protocol_error));
            // 2 is the SSH disconnect reason for a protocol error.
            EXPECT_EQ(e.disconnect_reason(), 2u);
        }
        // Parsing comes before the trust question: a malformed blob reaches neither the policy nor
        // the handler.
        EXPECT_EQ(answer.asked, 0);
        EXPECT_EQ(outcome.calls, 0);
    }
}

TEST(ssh_hostkey_rsa_dss, a_late_policy_answer_reaches_a_live_verifier_only) {
    const paramiko_signature_t theirs = paramiko_sign(exchange_hash);
    policy_answer_t answer;
    answer.kind = policy_answer_t::kind_t::later;
    outcome_t outcome;
    {
        verifier::ssh_rsa_t v(std::make_unique<rsa_policy_t>(answer));
        v.verify(theirs.key_blob, exchange_hash, theirs.signature_blob, record(outcome));
        EXPECT_EQ(outcome.calls, 0);
        // The call goes through a copy, so the stored handler stays in place while it runs.
        auto pending = answer.pending;
        pending(nullptr, true);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.valid);
    }
    {
        verifier::ssh_rsa_t v(std::make_unique<rsa_policy_t>(answer));
        // This overwrites answer.pending with a handler belonging to the second verifier, which is
        // destroyed at the end of the scope.
        v.verify(theirs.key_blob, exchange_hash, theirs.signature_blob, record(outcome));
    }
    answer.pending(nullptr, true);  // the verifier is gone
    // Still the one call from the first verifier: the late answer was dropped without touching the
    // destroyed one.
    EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
