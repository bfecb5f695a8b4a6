/*
 * Drives the credential service through successive reloads while the four configured files appear,
 * change, break and vanish. Each test sets paths in the configuration, puts files at them, calls
 * reload, and then looks at the keys, the certificate bytes, the changed flag and the captured
 * log. The service lives through the whole test, so what one reload leaves behind is the starting
 * point for the next. Two rules run through the cases: a reload that finds nothing new keeps the
 * objects it had, and a configured CA that fails to load is reported as unusable instead of
 * absent.
 */
#include "pki_support.hpp"

#include "tarnd_config.pb.h"
#include "tn/pki/credential_file.hpp"
#include "tn/service/pki.hpp"

#include <boost/filesystem/operations.hpp>

namespace {

using pki_test::fixture;
using pki_test::read_all;
using pki_test::write_all;
using tn::util::log_level_t;

// One configuration with its four files in a scratch directory, and the service over it.
class pki_service : public testing::Test {
protected:
    // Only path names are made here. No file exists and nothing is configured until a test asks
    // for it.
    pki_service()
        : rsa_path(scratch.file("rsa.pem")),
          gost_path(scratch.file("gost.pem")),
          certificate_path(scratch.file("chain.pem")),
          ca_path(scratch.file("ca.pem")) {}

    // Setting paths has no effect on the service until the next reload, so this and install_all
    // may run in either order.
    void configure_all() {
        config.set_rsa_key_path(rsa_path);
        config.set_gost_key_path(gost_path);
        config.set_gost_certificate_path(certificate_path);
        config.set_gost_ca_path(ca_path);
    }

    void install_all() {
        install("rsa.pem", rsa_path);
        install("gost.pem", gost_path);
        install("gost_chain.pem", certificate_path);
        install("ca.pem", ca_path);
    }

    // Overwrites whatever the path held, so a test can swap one fixture for another in place.
    static void install(const char* fixture_name, const std::string& path) {
        write_all(path, read_all(fixture(fixture_name)));
    }

    // The fixture's content followed by filler text, exactly `size` bytes long.
    static std::string padded(const char* fixture_name, std::size_t size) {
        std::string content = read_all(fixture(fixture_name));
        while (content.size() < size) {
            // Each step adds at most 63 fill characters and a newline, keeping one byte back for
            // the newline. With 100 bytes to go it adds 64, then 36; with one to go, just a
            // newline. A fixture already longer than the size would come back uncut.
            content += std::string(std::min<std::size_t>(63, size - content.size() - 1), '#') + "\n";
        }
        return content;
    }

    std::string dump() const { return log.dump(); }

    void reload() {
        // Clearing first makes every count in the tests refer to the latest reload alone.
        log.clear();
        pki.reload();
    }

    // Members are initialised in this order: the paths need the directory, and the service needs
    // the configuration. The service is built while the configuration is still empty and picks up
    // what tests set later.
    pki_test::scratch_dir_t scratch;
    log_capture_t log;
    vl::TarnDConfig config;
    tn::service::pki_t pki{config};
    const std::string rsa_path;
    const std::string gost_path;
    const std::string certificate_path;
    const std::string ca_path;
};

TEST_F(pki_service, nothing_configured) {
    reload();
    EXPECT_FALSE(pki.changed());
    EXPECT_FALSE(pki.rsa_key());
    EXPECT_FALSE(pki.gost_key());
    EXPECT_TRUE(pki.certificate().empty());
    EXPECT_TRUE(pki.ca().empty());
    EXPECT_FALSE(pki.ca_unusable());
    EXPECT_EQ(log.count(log_level_t::info, "credentials read"), 0);
}

TEST_F(pki_service, full_set_then_unchanged_reload_keeps_the_same_objects) {
    install_all();
    configure_all();
    reload();
    EXPECT_TRUE(pki.changed());
    EXPECT_EQ(log.count(log_level_t::info, "PKI: credentials read"), 1);
    ASSERT_TRUE(pki.rsa_key());
    ASSERT_TRUE(pki.gost_key());
    EXPECT_EQ(EVP_PKEY_id(pki.rsa_key()->get()), NID_rsaEncryption);
    EXPECT_EQ(EVP_PKEY_id(pki.gost_key()->get()), NID_id_GostR3410_2001);
    // The certificate and the CA are held as the bytes of their files, so they compare equal to
    // the fixtures without any parsing.
    EXPECT_EQ(std::string(pki.certificate().begin(), pki.certificate().end()), read_all(fixture("gost_chain.pem")));
    EXPECT_EQ(std::string(pki.ca().begin(), pki.ca().end()), read_all(fixture("ca.pem")));
    EXPECT_FALSE(pki.ca_unusable());

    // Addresses are kept because identity is what counts: an equal key in a new object would still
    // be a replacement.
    const auto* rsa = pki.rsa_key().get();
    const auto* gost = pki.gost_key().get();
    reload();
    EXPECT_FALSE(pki.changed());
    EXPECT_EQ(pki.rsa_key().get(), rsa);
    EXPECT_EQ(pki.gost_key().get(), gost);
    // A reload that changes nothing is also silent, so repeating it does not fill the log.
    EXPECT_TRUE(log.lines().empty());

    // The same key written anew is still the same key.
    install("rsa.pem", rsa_path);
    reload();
    EXPECT_FALSE(pki.changed());
    EXPECT_EQ(pki.rsa_key().get(), rsa);
}

TEST_F(pki_service, replacing_only_the_ca_replaces_all_four) {
    install_all();
    configure_all();
    reload();
    const auto* rsa = pki.rsa_key().get();

    // Appending a second certificate changes the CA while the other three files stay as they were.
    // The RSA key must still become a new object, as the credentials are replaced as one set.
    write_all(ca_path, read_all(fixture("ca.pem")) + read_all(fixture("gost_other_cert.pem")));
    reload();
    EXPECT_TRUE(pki.changed());
    EXPECT_NE(pki.rsa_key().get(), rsa);
    ASSERT_TRUE(pki.gost_key());
    EXPECT_EQ(pki.ca().size(), read_all(ca_path).size());

    reload();
    EXPECT_FALSE(pki.changed());
}

TEST_F(pki_service, certificate_file_limit) {
    install_all();
    configure_all();
    // The filler stands after the PEM blocks, so the chain itself stays the same and only the
    // length of the file is on trial.
    write_all(certificate_path, padded("gost_chain.pem", tn::pki::credential_file_limit));
    ASSERT_EQ(boost::filesystem::file_size(certificate_path), 1048576u);
    reload();
    EXPECT_EQ(pki.certificate().size(), 1048576u);

    write_all(certificate_path, padded("gost_chain.pem", tn::pki::credential_file_limit + 1));
    reload();
    // The chain served before is gone, which counts as a change, while the GOST key it belonged to
    // remains.
    EXPECT_TRUE(pki.changed());
    EXPECT_TRUE(pki.certificate().empty());
    EXPECT_TRUE(pki.gost_key());
    EXPECT_EQ(log.count(log_level_t::error, "PKI: File is too large: \"" + certificate_path + "\""), 1);
}

TEST_F(pki_service, key_of_the_wrong_type) {
    // Both files hold well-formed keys, only crossed over, so they parse and are refused by type.
    install("gost.pem", rsa_path);
    install("rsa.pem", gost_path);
    config.set_rsa_key_path(rsa_path);
    config.set_gost_key_path(gost_path);
    reload();
    EXPECT_FALSE(pki.rsa_key());
    EXPECT_FALSE(pki.gost_key());
    // There was no key before and there is none after, so two errors still make no change.
    EXPECT_FALSE(pki.changed());
    EXPECT_EQ(log.count(log_level_t::error, "PKI: Unexpected key type: GOST R 34.10-2001: \"" + rsa_path + "\""), 1);
    EXPECT_EQ(log.count(log_level_t::error, "PKI: Unexpected key type: rsaEncryption: \"" + gost_path + "\""), 1);
}

// A file that exists but cannot be used is an error found now, not at the next key exchange;
// a file that is simply not there is no credential.
TEST_F(pki_service, files_that_do_not_load) {
    struct case_t {
        const char* name;
        const char* rsa_fixture;          // null: no file
        const char* certificate_fixture;  // null: no file
        log_level_t level;
        const char* part;
        bool rsa_loaded;
        bool certificate_loaded;
    };
    const case_t cases[] = {
        {"missing key", nullptr, "gost_chain.pem", log_level_t::debug, "PKI: BIO_new_file: No such file", false, true},
        {"encrypted key", "rsa_encrypted.pem", "gost_chain.pem", log_level_t::error, "PKI: PEM_read_bio_PrivateKey",
         false, true},
        {"certificate as key", "rsa_cert.pem", "gost_chain.pem", log_level_t::error, "PKI: PEM_read_bio_PrivateKey",
         false, true},
        {"missing chain", "rsa.pem", nullptr, log_level_t::debug, "PKI: open: ", true, false},
        {"chain of another key", "rsa.pem", "gost_wrong_chain.pem", log_level_t::error, "Key pair mismatch", true,
         false},
        {"broken certificate", "rsa.pem", "broken_cert.pem", log_level_t::error, "Invalid X.509 certificate", true,
         false},
        {"no certificate", "rsa.pem", "no_pem.txt", log_level_t::error, "Empty certificate chain", true, false},
    };
    install("gost.pem", gost_path);
    install("ca.pem", ca_path);
    configure_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go first, so a null fixture really means a missing file and nothing is left
        // over from the previous case. Removing a path that does not exist is no error.
        boost::filesystem::remove(rsa_path);
        boost::filesystem::remove(certificate_path);
        if (c.rsa_fixture) {
            install(c.rsa_fixture, rsa_path);
        }
        if (c.certificate_fixture) {
            install(c.certificate_fixture, certificate_path);
        }
        reload();
        // Exactly one line at the given level: a missing file is mentioned at debug, one that is
        // there but does not load at error.
        EXPECT_EQ(log.count(c.level, c.part), 1) << dump();
        EXPECT_EQ(static_cast<bool>(pki.rsa_key()), c.rsa_loaded);
        EXPECT_EQ(!pki.certificate().empty(), c.certificate_loaded);
        // The GOST key file stays intact in all cases, so a fault in the RSA key or the chain must
        // not take it down.
        EXPECT_TRUE(pki.gost_key());
    }
}

TEST_F(pki_service, removing_a_file_removes_its_credential) {
    install_all();
    configure_all();
    reload();
    boost::filesystem::remove(rsa_path);
    reload();
    // Losing a credential is a change like gaining one, and the three that remain are announced as
    // read again.
    EXPECT_TRUE(pki.changed());
    EXPECT_FALSE(pki.rsa_key());
    EXPECT_TRUE(pki.gost_key());
    EXPECT_FALSE(pki.certificate().empty());
    EXPECT_EQ(log.count(log_level_t::info, "PKI: credentials read"), 1);
}

// A configured CA that cannot be used must not silently turn into "no CA", which would let
// the node accept any host key.
TEST_F(pki_service, unusable_ca_fails_closed) {
    install_all();
    configure_all();
    reload();
    ASSERT_FALSE(pki.ca_unusable());

    struct case_t {
        const char* name;
        std::function<void()> break_ca;
        const char* part;
    };
    // The cases work on one path and depend on their order: the third leaves a directory there,
    // which the fourth has to remove before it can write a file.
    const std::string ca_path_copy = ca_path;
    // clang-format off
    const case_t cases[] = {
        {"missing", [&] { boost::filesystem::remove(ca_path_copy); }, "PKI: open: "},
        {"too large", [&] { write_all(ca_path_copy, padded("ca.pem", tn::pki::credential_file_limit + 1)); },
         "PKI: File is too large: "},
        {"unreadable", [&] { boost::filesystem::remove(ca_path_copy); boost::filesystem::create_directory(ca_path_copy); },
         "PKI: read: "},
        {"malformed", [&] { boost::filesystem::remove_all(ca_path_copy); install("broken_cert.pem", ca_path_copy); },
         "Invalid X.509 certificate"},
        {"no certificate", [&] { install("no_pem.txt", ca_path_copy); }, "PKI: No CA certificate in "},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_ca();
        reload();
        EXPECT_TRUE(pki.ca_unusable());
        EXPECT_TRUE(pki.ca().empty());
        // Even a missing file is an error here, whereas a missing key or chain is only a debug
        // line.
        EXPECT_EQ(log.count(log_level_t::error, c.part), 1);
        EXPECT_EQ(log.count(log_level_t::error, "; no uplink will be trusted"), 1);
        // Only trust in uplinks is lost; the node's own keys stay loaded.
        EXPECT_TRUE(pki.rsa_key());
    }

    // Mending the file brings the CA back, and that is a change.
    install("ca.pem", ca_path);
    reload();
    EXPECT_TRUE(pki.changed());
    EXPECT_FALSE(pki.ca_unusable());
    EXPECT_FALSE(pki.ca().empty());

    // Unconfiguring the CA is no failure.
    config.clear_gost_ca_path();
    // No configured path and an unusable file both leave the CA empty. Only ca_unusable tells them
    // apart, so callers must ask it before reading an empty CA as "none".
    reload();
    EXPECT_TRUE(pki.changed());
    EXPECT_FALSE(pki.ca_unusable());
    EXPECT_TRUE(pki.ca().empty());
}

}  // namespace
