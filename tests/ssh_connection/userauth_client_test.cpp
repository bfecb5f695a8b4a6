// Client user authentication over a fake transport: "none" and "publickey" attempts, the
// server's answers, banners and malformed replies.
#include "support/fake_transport.hpp"
#include "messages.hpp"
#include "support/rsa_key.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/signature_capable_hostkey/ssh_rsa.hpp"
#include "vl/ssh/userauth/client/auth.hpp"
#include "vl/ssh/userauth/client/auth_method/none.hpp"
#include "vl/ssh/userauth/client/auth_method/publickey.hpp"
#include "vl/ssh/util/digest.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <algorithm>
#include <optional>

namespace {

using namespace std::string_literals;
using vl::ssh::userauth::client::auth_t;
using result_t = auth_t::auth_result_t;

// Holds the arguments of the completion callback. Keeping it in an optional lets a test tell "not
// called yet" from a call with default values.
struct outcome_t {
    boost::system::error_code error;
    result_t result;
    std::set<std::string> methods;
    std::unique_ptr<vl::ssh::transport::transport_layer_t> transport;
};

class userauth_client_test : public ::testing::Test {
protected:
    // Starts one attempt and clears the previous outcome. Without a transport in `over` it makes a
    // fake one on the current script; with one handed back by an earlier attempt, the same script
    // goes on recording. User and service are fixed here, so the expected messages must name
    // "tarnd" and "ssh-connection".
    void attempt(std::unique_ptr<vl::ssh::userauth::client::auth_method_t> method,
                 std::unique_ptr<vl::ssh::transport::transport_layer_t> over = nullptr) {
        outcome.reset();
        auth.authenticate(over ? std::move(over) : std::make_unique<fake_transport_t>(transport), std::move(method),
                          "tarnd", "ssh-connection",
                          [this](const boost::system::error_code& error, result_t result, std::set<std::string> methods,
                                 std::unique_ptr<vl::ssh::transport::transport_layer_t> t) {
                              outcome = outcome_t{error, result, std::move(methods), std::move(t)};
                          });
    }

    void poll() {
        io.restart();
        io.poll();
    }

    std::unique_ptr<vl::ssh::userauth::client::auth_method::publickey_t> publickey() {
        // The deleter does nothing because the fixture keeps ownership of the key; an ordinary one
        // would free it a second time.
        return std::make_unique<vl::ssh::userauth::client::auth_method::publickey_t>(
            std::make_unique<vl::ssh::signature_capable_hostkey::ssh_rsa_t>(
                io, vl::ssh::util::scoped_rsa_t(key.get(), [](RSA*) {})));
    }

    boost::asio::io_context io;
    // The test holds its own reference to the script, so it can read what was sent and why the
    // connection ended even when no transport comes back.
    std::shared_ptr<transport_script_t> transport = std::make_shared<transport_script_t>();
    auth_t auth{io};
    std::optional<outcome_t> outcome;
    vl::ssh::util::scoped_rsa_t key = generate_rsa_key();
};

TEST_F(userauth_client_test, none_attempt_results) {
    // The names arrive as a set, so the server's order and its duplicates vanish. "a,,a," splits
    // into "a", "", "a" and "", which leaves {"", "a"}, while a wholly empty list gives no names
    // at all.
    struct row_t {
        std::string answer;
        result_t result;
        std::set<std::string> methods;
    };
    // clang-format off
    const std::vector<row_t> rows = {
        {message(52), result_t::succeeded, {}},
        {message(51, {"publickey,node-id@tarnd.example,password"s, false}), result_t::failed,
         {"node-id@tarnd.example", "password", "publickey"}},
        {message(51, {"publickey"s, true}), result_t::partially_succeeded, {"publickey"}},
        {message(51, {""s, false}), result_t::failed, {}},
        {message(51, {"a,,a,"s, false}), result_t::failed, {"", "a"}},
    };
    // clang-format on
    for (const row_t& row : rows) {
        // A fresh script for each row keeps `sent` down to the one request that the next check
        // expects.
        transport = std::make_shared<transport_script_t>();
        attempt(std::make_unique<vl::ssh::userauth::client::auth_method::none_t>());
        // There is no poll before this check: the request has to go out during authenticate
        // itself.
        ASSERT_EQ(transport->sent, (std::vector<std::string>{message(50, {"tarnd"s, "ssh-connection"s, "none"s})}));
        transport->deliver(message(53, {"welcome\r\n"s, ""s}));  // a banner changes nothing
        ASSERT_FALSE(outcome);
        transport->deliver(row.answer);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(outcome->result, row.result);
        EXPECT_EQ(outcome->methods, row.methods);
        // The transport comes back after a refusal as well as after success, so that the caller
        // can try another method on the same connection.
        EXPECT_TRUE(outcome->transport);
    }
}

TEST_F(userauth_client_test, the_servers_banner_and_method_list_are_escaped_in_the_log) {
    std::vector<std::string> lines;
    // The log function is shared by the whole program and refers to a local vector. It has to be
    // reset before the test ends, so nothing up to the reset may return early; that is why the
    // checks come after it.
    vl::ssh::set_log_function([&lines](const std::string& line) { lines.push_back(line); });
    vl::ssh::set_log_levels(vl::ssh::log_level_t::information);
    attempt(std::make_unique<vl::ssh::userauth::client::auth_method::none_t>());
    // The text after the line break imitates a log line of its own. Written out raw, it would look
    // like a separate entry.
    transport->deliver(message(53, {"welcome\r\nAuth (client): forged\x1b[0m"s, ""s}));
    transport->deliver(message(51, {"publickey,\nforged"s, false}));
    vl::ssh::set_log_function(nullptr);
    vl::ssh::set_log_levels(vl::ssh::log_level_t::off);
    const auto has = [&lines](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    // Each control byte turns into a backslash, an x and two upper-case hex digits, so CR LF reads
    // \x0D\x0A and stays within one line.
    EXPECT_TRUE(has("banner message from the server: welcome\\x0D\\x0AAuth (client): forged\\x1B[0m"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("allowed_methods=publickey,\\x0Aforged")) << ::testing::PrintToString(lines);
    // Every line is searched, not just the two above, because the server's text may reach others
    // too.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    }
}

TEST_F(userauth_client_test, malformed_answers_end_the_connection) {
    // The first three answers are known messages with something extra after their last field, and
    // the common authentication code refuses them. The fourth has a number that code leaves to the
    // method, so the text begins with "none auth" instead.
    struct row_t {
        std::string answer;
        std::string context;
    };
    const std::vector<row_t> rows = {
        {message(52, {raw_t{"x"}}), "ssh-userauth: Invalid message format"},
        {message(51, {"publickey"s, false, raw_t{"x"}}), "ssh-userauth: Invalid message format"},
        {message(53, {"hi"s, ""s, raw_t{"x"}}), "ssh-userauth: Invalid message format"},
        {message(60, {"ssh-rsa"s, "blob"s}), "none auth: Unexpected message"},
    };
    for (const row_t& row : rows) {
        transport = std::make_shared<transport_script_t>();
        attempt(std::make_unique<vl::ssh::userauth::client::auth_method::none_t>());
        transport->deliver(row.answer);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->error, vl::ssh::make_error_code(vl::ssh::error_t::protocol_error));
        EXPECT_EQ(outcome->result, result_t::failed);
        // After a protocol error the callback gets no transport, unlike after a plain refusal:
        // this connection can't carry another attempt.
        EXPECT_FALSE(outcome->transport);
        EXPECT_EQ(*transport->disconnected, std::make_pair(2u, row.context));
    }
}

TEST_F(userauth_client_test, publickey_signs_only_after_pk_ok_and_the_signature_verifies) {
    // The first request carries false and no signature. It only asks whether the server would
    // accept this key, which saves a signing operation if it would not.
    attempt(publickey());
    const std::string blob = rsa_public_blob(key.get());
    ASSERT_EQ(transport->sent.back(),
              message(50, {"tarnd"s, "ssh-connection"s, "publickey"s, false, "ssh-rsa"s, blob}));
    transport->deliver(message(60, {"ssh-rsa"s, blob}));
    // The signer was given io, so the event loop gets a turn before the signed request is looked
    // for.
    poll();
    ASSERT_EQ(transport->sent.size(), 2u);
    // Read field by field, since the signature has to be taken out and verified, while the other
    // fields have known values.
    auto in = fields_of(transport->sent[1]);
    EXPECT_EQ(in.read_string_copy(), "tarnd");
    EXPECT_EQ(in.read_string_copy(), "ssh-connection");
    EXPECT_EQ(in.read_string_copy(), "publickey");
    EXPECT_TRUE(in.read_boolean());
    EXPECT_EQ(in.read_string_copy(), "ssh-rsa");
    EXPECT_EQ(in.read_string_copy(), blob);
    const std::string signature_blob = in.read_string_copy();
    EXPECT_TRUE(in.empty());
    // What RFC 4252 section 7 says is signed, built here independently.
    const std::string signed_data = message(0, {transport->session, raw_t{"\x32"}, "tarnd"s, "ssh-connection"s,
                                                "publickey"s, true, "ssh-rsa"s, blob})
                                        .substr(1);
    // The signature field is a nested structure of two strings: the algorithm name, then the RSA
    // value itself.
    vl::ssh::util::in_payload_t signature(signature_blob.data(), signature_blob.size());
    EXPECT_EQ(signature.read_string_copy(), "ssh-rsa");
    const std::string value = signature.read_string_copy();
    const std::string digest = vl::ssh::util::digest_t(vl::ssh::util::digest_type_t::sha1).digest(signed_data);
    // The 20 is the length of a SHA-1 digest in bytes. RSA_verify returns 1 only when the
    // signature matches.
    EXPECT_EQ(RSA_verify(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()), 20,
                         reinterpret_cast<const unsigned char*>(value.data()), static_cast<unsigned>(value.size()),
                         key.get()),
              1);
    transport->deliver(message(52));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, result_t::succeeded);
}

TEST_F(userauth_client_test, publickey_refused_key_is_never_signed_and_a_second_attempt_reuses_the_transport) {
    attempt(publickey());
    transport->deliver(message(51, {"publickey,password"s, false}));
    poll();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, result_t::failed);
    // Still only the query after a poll: the refusal left no signing under way.
    EXPECT_EQ(transport->sent.size(), 1u);
    // The transport moves into the parameter before attempt clears the outcome that held it, so
    // the reset does not destroy it.
    attempt(std::make_unique<vl::ssh::userauth::client::auth_method::none_t>(), std::move(outcome->transport));
    transport->deliver(message(52));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, result_t::succeeded);
    // One query from the first attempt and one "none" request from the second, both on the same
    // script.
    EXPECT_EQ(transport->sent.size(), 2u);
}

TEST_F(userauth_client_test, publickey_pk_ok_for_another_key_or_algorithm_is_a_format_error) {
    const std::string blob = rsa_public_blob(key.get());
    // Each answer departs from the query in one way: another algorithm, a key blob one byte
    // longer, or extra data at the end. The server has to echo exactly what was asked about, or
    // the client would sign for something it did not offer.
    for (const std::string& answer : {message(60, {"ssh-dss"s, blob}), message(60, {"ssh-rsa"s, blob + "x"}),
                                      message(60, {"ssh-rsa"s, blob, raw_t{"x"}})}) {
        // The reason for a disconnect stays in the script, so each answer needs a new one.
        transport = std::make_shared<transport_script_t>();
        attempt(publickey());
        transport->deliver(answer);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*transport->disconnected, std::make_pair(2u, "publickey auth: Invalid message format"s));
    }
    transport = std::make_shared<transport_script_t>();
    attempt(publickey());
    // A number the method does not know gets its own text, which includes that number, rather than
    // the format error above.
    transport->deliver(message(61));
    EXPECT_EQ(*transport->disconnected, std::make_pair(2u, "publickey auth: Unexpected message: 61"s));
}

}  // namespace
