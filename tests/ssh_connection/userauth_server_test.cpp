// Server user authentication over a fake transport: the method registry, "publickey" queries
// and signed requests, changes of context, partial success and the hand-over after success.
#include "support/fake_transport.hpp"
#include "messages.hpp"
#include "support/rsa_key.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/userauth/server/auth.hpp"
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"
#include "vl/ssh/util/digest.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/objects.h>

namespace {

using namespace std::string_literals;
using namespace vl::ssh::userauth::server;
using treatment_t = vl::ssh::transport::transport_layer_t::message_treatment_t;

// Accepts every key, at once or, like the node link's policy, from the event loop.
class accept_all_t : public vl::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    // With no io_context the verdict is given inside check; with one it is posted and arrives only
    // when the loop runs.
    explicit accept_all_t(boost::asio::io_context* later = nullptr) : later_(later) {}
    void check(const vl::ssh::util::scoped_rsa_t&,
               vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        if (later_ != nullptr) {
            // The handler is captured by value because the parameter is gone by the time the
            // posted call runs.
            boost::asio::post(*later_, [handler] { handler(nullptr, true); });
        } else {
            handler(nullptr, true);
        }
    }

private:
    boost::asio::io_context* later_;
};

// A method that decides at once, as its name says.
class verdict_method_t : public auth_method_t {
public:
    // Reports success before handle_request has returned, so the authentication code is called
    // back in the middle of its own call.
    void handle_request(delegate_t& delegate, boost::asio::const_buffer) override { delegate.auth_method_done(true); }
    void packet_received(boost::asio::const_buffer) override {}
};

// The fixture is the server's delegate. It turns each callback into a short string in outcomes, so
// one comparison checks which callbacks came, in what order and how many, and it keeps the
// returned transport in handed.
class userauth_server_test : public ::testing::Test, public auth_t::delegate_t {
protected:
    userauth_server_test() {
        auto algorithms = std::make_unique<auth_method::publickey::algo_factory_impl_t>();
        algorithms->add_algo("ssh-rsa", [this](const std::string&, const std::string&) {
            // trust_later is read when a verifier is made, not when the factory is registered, so
            // a test can still set it after the constructor has run.
            return std::make_unique<vl::ssh::hostkey_signature_verifier::ssh_rsa_t>(
                std::make_unique<accept_all_t>(trust_later ? &io : nullptr));
        });
        // Registered before publickey, yet the tests expect publickey first in the list sent to
        // the client. The order comes from the registry, not from the order of these calls.
        methods.add_method("zzz@tarnd.example", "ssh-connection", [] { return std::make_unique<verdict_method_t>(); });
        auth_method::add_publickey(methods, io, std::move(algorithms), "ssh-connection");
        vl::ssh::set_log_function([this](const std::string& line) { log.push_back(line); });
        vl::ssh::set_log_levels(vl::ssh::log_level_t::information);
        // Authentication is already running when a test body begins, so the test can deliver its
        // first message at once.
        auth.start(std::make_unique<fake_transport_t>(transport), this);
    }
    // The log function refers to this fixture and would otherwise outlive it.
    ~userauth_server_test() override { vl::ssh::set_log_function(nullptr); }

    auth_method_factory_t& auth_method_factory() override { return methods; }
    // Returning false allows the client to change user or service in the middle of an attempt,
    // which then starts afresh.
    bool reject_new_context(const auth_context_t&, const auth_context_t&) override { return false; }
    void auth_failed(const auth_context_t& context, bool partial,
                     std::unique_ptr<vl::ssh::transport::transport_layer_t> t) override {
        // The transport returns on failure too; a test that wants another attempt passes it to
        // start again.
        outcomes.push_back("failed " + context.user + " " + context.method + (partial ? " partial" : ""));
        handed = std::move(t);
    }
    // Asked once a method has succeeded; true turns that success into a partial one.
    bool needs_more(const auth_context_t&) override { return more; }
    void auth_succeeded(const auth_context_t& context,
                        std::unique_ptr<vl::ssh::transport::transport_layer_t> t) override {
        outcomes.push_back("succeeded " + context.user + " " + context.method);
        handed = std::move(t);
    }
    void auth_error(const boost::system::error_code& error) override { outcomes.push_back("error " + error.message()); }

    void poll() {
        io.restart();
        io.poll();
    }

    // Builds either the query, which has a false flag and no signature, or the full request signed
    // with the fixture's key. The signature covers the script's session identifier, so it fits
    // only that session.
    std::string publickey_request(const std::string& user, bool signed_request,
                                  const std::string& algorithm = "ssh-rsa") {
        const std::string blob = rsa_public_blob(key.get());
        if (!signed_request) {
            return message(50, {user, "ssh-connection"s, "publickey"s, false, algorithm, blob});
        }
        // What gets signed is the session identifier followed by the request itself up to the key
        // blob. The type byte that message puts in front is cut off, and the raw 0x32 is 50, the
        // request's own message number.
        const std::string data = message(0, {transport->session, raw_t{"\x32"}, user, "ssh-connection"s, "publickey"s,
                                             true, algorithm, blob})
                                     .substr(1);
        const std::string digest = vl::ssh::util::digest_t(vl::ssh::util::digest_type_t::sha1).digest(data);
        // An RSA signature is as long as the modulus, for instance 256 bytes for a 2048-bit key,
        // so the buffer is filled exactly and needs no trimming to `length`.
        std::string value(RSA_size(key.get()), '\0');
        unsigned length = 0;
        RSA_sign(NID_sha1, reinterpret_cast<const unsigned char*>(digest.data()), 20,
                 reinterpret_cast<unsigned char*>(value.data()), &length, key.get());
        // The algorithm name and the value are packed as two fields, stripped of the type byte and
        // then sent as one string, the nested form the verifier expects.
        return message(50, {user, "ssh-connection"s, "publickey"s, true, algorithm, blob,
                            message(0, {"ssh-rsa"s, value}).substr(1)});
    }

    // Compares whole lines, so an expected text has to match from the first character to the last.
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    boost::asio::io_context io;
    std::shared_ptr<transport_script_t> transport = std::make_shared<transport_script_t>();
    auth_method_factory_impl_t methods;
    auth_t auth{io};
    bool more = false;
    bool trust_later = false;
    std::vector<std::string> outcomes;
    std::vector<std::string> log;
    std::unique_ptr<vl::ssh::transport::transport_layer_t> handed;
    vl::ssh::util::scoped_rsa_t key = generate_rsa_key();
};

// No line that the peer's names reach may carry a control character of theirs.
void expect_no_raw_control_characters(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    }
}

TEST_F(userauth_server_test, the_peers_user_service_and_method_names_are_escaped_in_the_log) {
    // Line feed, carriage return and escape are spread over the three names, so one message shows
    // that each name is escaped. Nothing follows the method name, hence the "+0" in the expected
    // line.
    transport->deliver(message(50, {"evil\nAuth (server): forged"s, "ssh-\rconnection"s, "no\x1b[0mne"s}));
    EXPECT_TRUE(logged("Auth (server): received SSH_MSG_USERAUTH_REQUEST (user=evil\\x0AAuth (server): forged, "
                       "service=ssh-\\x0Dconnection, auth_method=no\\x1B[0mne, +0 method-specific bytes)"))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(logged("Auth (server): method 'no\\x1B[0mne' is not allowed"));
    expect_no_raw_control_characters(log);
}

TEST_F(userauth_server_test, a_first_message_other_than_a_request_ends_the_connection) {
    transport->deliver(message(60, {"ssh-rsa"s, "x"s}));
    // No method is active yet, so the common code refuses the message itself and names its number.
    EXPECT_EQ(*transport->disconnected, std::make_pair(2u, "ssh-userauth: Unexpected message: 60"s));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error Protocol error"}));
}

TEST_F(userauth_server_test, an_unregistered_method_is_refused_with_every_registered_name_in_registry_order) {
    transport->deliver(message(50, {"tarnd"s, "ssh-connection"s, "none"s}));
    EXPECT_EQ(transport->sent, (std::vector<std::string>{message(51, {"publickey,zzz@tarnd.example"s, false})}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed tarnd none"}));
    EXPECT_TRUE(logged("Auth (server): method 'none' is not allowed"));
    // A method registered for another service is not offered for this one.
    auth.start(std::move(handed), this);
    // "publickey" is known, but only for "ssh-connection". The lookup goes by service and name
    // together, so this counts as a method that is not allowed.
    transport->deliver(message(50, {"tarnd"s, "other"s, "publickey"s}));
    EXPECT_EQ(outcomes.back(), "failed tarnd publickey");
}

TEST_F(userauth_server_test, query_then_signed_request_succeeds_and_later_requests_are_dropped) {
    const std::string blob = rsa_public_blob(key.get());
    transport->deliver(publickey_request("tarnd", false));
    EXPECT_EQ(transport->sent, (std::vector<std::string>{message(60, {"ssh-rsa"s, blob})}));
    // Answering a query decides nothing: the attempt stays open for the signed request, and the
    // delegate hears nothing yet.
    EXPECT_TRUE(outcomes.empty());
    transport->deliver(publickey_request("tarnd", true));
    poll();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"succeeded tarnd publickey"}));
    EXPECT_EQ(transport->sent.back(), message(52));
    // The filter stays on the transport after the hand-over, because requests the client sent
    // before it learned of the success may still arrive.
    ASSERT_TRUE(transport->filter);
    EXPECT_EQ(transport->filter(boost::asio::buffer(publickey_request("tarnd", false))), treatment_t::drop);
    EXPECT_TRUE(logged("Auth (server): ignoring SSH_MSG_USERAUTH_REQUEST as authentication has succeeded"));
    // The first message of another kind ends the dropping. The same request that was dropped above
    // is passed on from then on.
    EXPECT_EQ(transport->filter(boost::asio::buffer(message(90, {"session"s}))), treatment_t::process);
    EXPECT_EQ(transport->filter(boost::asio::buffer(publickey_request("tarnd", false))), treatment_t::process);
}

TEST_F(userauth_server_test, a_new_user_in_the_middle_starts_a_fresh_attempt) {
    transport->deliver(publickey_request("alice", false));
    // The query for alice is still open when the user changes. Her state is discarded without a
    // failure being reported, so the outcomes hold only bob's success.
    transport->deliver(publickey_request("bob", true));
    poll();
    EXPECT_TRUE(logged("Auth (server): new auth context; flush authentication state"));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"succeeded bob publickey"}));
}

TEST_F(userauth_server_test, rejected_signatures_and_unknown_algorithms_fail_the_attempt) {
    std::string bad = publickey_request("tarnd", true);
    // Flips one bit in the signature value, which is the last field. All lengths stay right, so
    // the message still parses and only the verification fails.
    bad[bad.size() - 10] ^= 1;
    // A signature that does not verify and an algorithm with no factory both end as an ordinary
    // refusal with the list of methods, not as a protocol error.
    for (const std::string& request : {bad, publickey_request("tarnd", false, "ssh-dss")}) {
        transport->deliver(request);
        poll();
        // Checked first because the transport is moved into the next start; a missing one would
        // leave nothing to carry on with.
        ASSERT_TRUE(handed);
        EXPECT_EQ(transport->sent.back(), message(51, {"publickey,zzz@tarnd.example"s, false}));
        auth.start(std::move(handed), this);
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed tarnd publickey", "failed tarnd publickey"}));
}

TEST_F(userauth_server_test, trailing_bytes_after_publickey_data_are_a_format_error) {
    // The extra byte comes after the key blob of a complete query. This ends the connection
    // instead of failing the attempt, so no transport is handed back.
    transport->deliver(publickey_request("tarnd", false) + "x");
    EXPECT_EQ(*transport->disconnected, std::make_pair(2u, "publickey auth: Invalid message format"s));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error Protocol error"}));
}

TEST_F(userauth_server_test, needs_more_turns_success_into_partial_success) {
    more = true;
    // The method accepts at once, but needs_more holds the success back. The client gets the
    // failure message with its flag set to true, and the delegate gets auth_failed with partial
    // set.
    transport->deliver(message(50, {"tarnd"s, "ssh-connection"s, "zzz@tarnd.example"s}));
    EXPECT_EQ(transport->sent.back(), message(51, {"publickey,zzz@tarnd.example"s, true}));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed tarnd zzz@tarnd.example partial"}));
}

TEST_F(userauth_server_test, a_verdict_that_arrives_after_the_connection_failed_is_dropped) {
    trust_later = true;
    transport->deliver(publickey_request("tarnd", true));
    // The verdict is posted but has not run, so there is no outcome yet.
    EXPECT_TRUE(outcomes.empty());
    // The peer's DISCONNECT, as the transport layer reports it.
    transport->delegate->failed(
        vl::ssh::exception_t(boost::system::error_code(11, vl::ssh::disconnect_category()), 11, ""));
    // Counted after the failure, so the last check sees only what the late verdict might send.
    const std::size_t sent = transport->sent.size();
    // The posted verdict runs now, when the attempt is already over. It must neither report
    // success nor send a message.
    poll();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"error Disconnected: disconnected by application"}));
    EXPECT_EQ(transport->sent.size(), sent);
}

}  // namespace
