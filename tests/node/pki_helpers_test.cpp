/*
 * Exercises the OpenSSL-facing helpers of tn::pki one by one: digest finalisation, turning the
 * error queue into an exception, loading and owning private keys, and reading a credential file up
 * to a size limit. Keys and certificates come from the shared fixture directory, while files whose
 * size or absence matters are made in a scratch directory. Failures are checked by exception type,
 * message and, where there is one, error code and path, because an operator sees these in the log.
 */
#include "pki_support.hpp"

#include "tn/pki/bio.hpp"
#include "tn/pki/credential_file.hpp"
#include "tn/pki/openssl_error.hpp"
#include "tn/pki/sha1.hpp"
#include "tn/pki/x509/private_key.hpp"
#include "vl/ssh/util/gost_engine.hpp"

#include <boost/filesystem/exception.hpp>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <array>

namespace {

using pki_test::fixture;
using testing::HasSubstr;

TEST(sha1_final, copies_at_most_the_digest) {
    // SHA-1 of "abc", FIPS 180-2 appendix A.1.
    const std::array<unsigned char, 20> expected = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                                    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    // The sizes lie below, at and above the 20 bytes of a SHA-1 digest. With 8, bytes 8 to 23 must
    // keep their fill; with 24, the copy stops at 20 and bytes 20 to 23 must keep it.
    for (const std::size_t size : {std::size_t{8}, std::size_t{20}, std::size_t{24}}) {
        SCOPED_TRACE(size);
        // Finalising ends a context, so each size hashes the input afresh.
        SHA_CTX context;
        SHA1_Init(&context);
        SHA1_Update(&context, "abc", 3);
        std::array<unsigned char, 24> output;
        // The fill value does not occur in the expected digest, so a digest byte written too far
        // cannot pass for an untouched one.
        output.fill(0xEE);
        tn::pki::sha1_final(context, output.data(), size);
        const std::size_t copied = std::min<std::size_t>(size, 20);
        EXPECT_TRUE(std::equal(output.begin(), output.begin() + copied, expected.begin()));
        for (std::size_t i = copied; i < output.size(); ++i) {
            EXPECT_EQ(output[i], 0xEE) << i;
        }
    }
}

TEST(openssl_error, names_the_call_and_the_oldest_error_and_empties_the_queue) {
    // The flag is the outcome of the OpenSSL call: true means success and must not throw.
    EXPECT_NO_THROW(tn::pki::throw_openssl_error(true, "unused"));

    // Two errors queued by one failed read; the report names the first.
    tn::pki::scoped_bio_t bio(BIO_new_mem_buf("not pem", -1));
    ASSERT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
    // Peeking leaves the entry queued. It has to happen before the throw, which empties the queue.
    const unsigned long oldest = ERR_peek_error();
    try {
        tn::pki::throw_openssl_error(false, "PEM_read_bio_X509");
        ADD_FAILURE() << "did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(static_cast<unsigned long>(e.code().value()), oldest);
        EXPECT_THAT(e.what(), testing::StartsWith("PEM_read_bio_X509: "));
        EXPECT_THAT(e.what(), HasSubstr(ERR_reason_error_string(oldest)));
    }
    // The queue belongs to the thread, so an entry left behind would be blamed on the next call
    // that fails there.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(load_private_key_file, failures) {
    pki_test::scratch_dir_t scratch;
    const std::string missing = scratch.file("missing.pem");
    try {
        tn::pki::x509::load_private_key_file(missing);
        ADD_FAILURE() << "loaded";
    } catch (const boost::filesystem::filesystem_error& e) {
        // Failing to open the file names the path as well as the call; the parse failures below
        // are caught as a plain system_error that starts with the PEM call.
        EXPECT_THAT(e.what(), HasSubstr("BIO_new_file"));
        EXPECT_EQ(e.path1().string(), missing);
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
    }

    // A certificate, an encrypted key (no pass phrase is ever asked for) and no PEM at all.
    for (const char* name : {"rsa_cert.pem", "rsa_encrypted.pem", "no_pem.txt"}) {
        SCOPED_TRACE(name);
        try {
            tn::pki::x509::load_private_key_file(fixture(name));
            ADD_FAILURE() << "loaded";
        } catch (const boost::system::system_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("PEM_read_bio_PrivateKey: "));
        }
    }
}

TEST(load_private_key_file, rsa_and_gost_keys) {
    const auto rsa = tn::pki::x509::load_private_key_file(fixture("rsa.pem"));
    EXPECT_EQ(EVP_PKEY_id(rsa.get()), NID_rsaEncryption);

    // Created before the GOST key is loaded and, since locals are destroyed in reverse order,
    // destroyed after it.
    const vl::ssh::util::gost_engine_t engine;
    const auto gost = tn::pki::x509::load_private_key_file(fixture("gost.pem"));
    EXPECT_EQ(EVP_PKEY_id(gost.get()), NID_id_GostR3410_2001);
}

TEST(private_key, owned_keys_are_freed_once_and_borrowed_ones_never) {
    auto owner = tn::pki::x509::load_private_key_file(fixture("rsa.pem"));
    {
        // The tag argument selects the constructor that leaves ownership with the caller, so the
        // end of this block must not free the key.
        const tn::pki::x509::private_key_t borrowed(owner.get(), tn::pki::x509::private_key_t::borrowed_t{});
        EXPECT_EQ(borrowed.get(), owner.get());
    }
    // Still usable after the borrowing holder is gone; moves hand the key on exactly once
    // (the sanitizer build catches a double free).
    EXPECT_EQ(EVP_PKEY_id(owner.get()), NID_rsaEncryption);
    tn::pki::x509::private_key_t moved(std::move(owner));
    EXPECT_EQ(owner.get(), nullptr);
    auto other = tn::pki::x509::load_private_key_file(fixture("rsa_other.pem"));
    // The target already owns a key of its own, so the assignment has to release that one and take
    // over the other.
    other = std::move(moved);
    EXPECT_EQ(EVP_PKEY_id(other.get()), NID_rsaEncryption);
}

TEST(read_credential_file, sizes_and_failures) {
    pki_test::scratch_dir_t scratch;
    const std::string exact = scratch.file("exact");
    const std::string over = scratch.file("over");
    const std::string empty = scratch.file("empty");
    // The limit is inclusive: 1048576 bytes are read, one byte more is refused. An existing empty
    // file is a success with no content, unlike a missing one.
    pki_test::write_all(exact, std::string(tn::pki::credential_file_limit, 'x'));
    pki_test::write_all(over, std::string(tn::pki::credential_file_limit + 1, 'x'));
    pki_test::write_all(empty, "");

    EXPECT_EQ(tn::pki::read_credential_file(exact).size(), 1048576u);
    EXPECT_TRUE(tn::pki::read_credential_file(empty).empty());
    try {
        tn::pki::read_credential_file(over);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "File is too large: \"" + over + "\"");
    }

    struct case_t {
        std::string path;
        const char* operation;
        int error;
    };
    // An empty name makes the path of the scratch directory itself. A directory can be opened for
    // reading, so the failure only shows at the read, with EISDIR.
    const case_t failures[] = {
        {scratch.file("missing"), "open", ENOENT},
        {scratch.file(""), "read", EISDIR},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.path);
        try {
            tn::pki::read_credential_file(c.path);
            ADD_FAILURE() << "read";
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith(std::string(c.operation) + ": "));
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_EQ(e.path1().string(), c.path);
        }
    }
}

TEST(read_credential_file, quotes_the_path_in_the_file_system_style) {
    pki_test::scratch_dir_t scratch;
    const std::string odd = scratch.file("a\"b&c");
    // Oversized only to provoke a message that contains the path. Boost.Filesystem escapes with an
    // ampersand when it quotes, so a"b&c is printed as a&"b&&c.
    pki_test::write_all(odd, std::string(tn::pki::credential_file_limit + 1, 'x'));
    try {
        tn::pki::read_credential_file(odd);
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::EndsWith("a&\"b&&c\""));
    }
}

}  // namespace
