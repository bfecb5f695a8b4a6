// Both node handshakes with real keys over loopback: host keys offered and judged, the node-id
// exchange in both directions, refusals and failures.

#include "handshake_support.hpp"

#include "tn/link/client_handshake.hpp"
#include "tn/link/id_exchange.pb.h"
#include "tn/link/server_handshake.hpp"
#include "tn/util/exception.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/userauth/client/auth.hpp"
#include "vl/ssh/userauth/client/auth_method/none.hpp"

#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace handshake_test;
using tn::link::node_id_t;
using testing::HasSubstr;
using testing::StartsWith;

const std::string gost_hostkey = "x509v3-gost2001@tarnd.example";

std::shared_ptr<const server_credentials_t> server_record(std::uint32_t id, const char* chain = nullptr,
                                                          bool rsa = true) {
    auto record = std::make_shared<server_credentials_t>();
    record->own_id = node_id_t(id);
    if (rsa) {
        record->rsa_key = load_key("rsa_server.pem");
    }
    if (chain != nullptr) {
        record->gost_key = load_key("gost.pem");
        record->certificate = read_file(fixture(chain));
    }
    return record;
}

std::shared_ptr<const client_credentials_t> client_record(std::uint32_t id, bool ca = false, bool ca_unusable = false) {
    auto record = std::make_shared<client_credentials_t>();
    record->own_id = node_id_t(id);
    if (ca) {
        record->ca = read_file(fixture("ca.pem"));
    }
    record->ca_unusable = ca_unusable;
    return record;
}

TEST(server_host_keys, follow_the_credentials_gost_certificate_first) {
    boost::asio::io_context io;
    log_capture_t log;
    struct case_t {
        const char* name;
        std::shared_ptr<const server_credentials_t> record;
        std::vector<std::string> expected;
    };
    auto gost_without_certificate = std::make_shared<server_credentials_t>(*server_record(5));
    gost_without_certificate->gost_key = load_key("gost.pem");
    const std::vector<case_t> cases = {
        {"RSA only", server_record(5), {"ssh-rsa"}},
        {"GOST with certificate and RSA", server_record(5, "node_chain.pem"), {gost_hostkey, "ssh-rsa"}},
        {"GOST with certificate alone", server_record(5, "node_chain.pem", false), {gost_hostkey}},
        {"GOST without certificate", gost_without_certificate, {"ssh-rsa"}},
        {"no record", nullptr, {}},
        // A chain of another key: logged, and no host key at all, so only this exchange fails.
        {"certificate of another key", server_record(5, "ca.pem"), {}},
    };
    for (const case_t& c : cases) {
        // Thrown out of the key exchange, a failure would end the daemon.
        std::vector<std::string> algorithms{"none made"};
        EXPECT_NO_THROW(algorithms = tn::link::server_make_algo_factory(io, getter_of(c.record))->hostkey_algorithms())
            << c.name;
        EXPECT_EQ(algorithms, c.expected) << c.name;
    }
    EXPECT_TRUE(log.contains("4 Cannot make the host keys: Key pair mismatch")) << log.dump();
    EXPECT_TRUE(log.contains("0 No credentials")) << log.dump();
}

TEST(client_host_keys, one_algorithm_by_the_trust_in_force) {
    boost::asio::io_context io;
    const auto id = std::make_shared<node_id_t>();
    EXPECT_EQ(tn::link::make_algo_factory(io, getter_of(client_record(7)), id)->hostkey_algorithms(),
              std::vector<std::string>{"ssh-rsa"});
    EXPECT_EQ(tn::link::make_algo_factory(io, getter_of(client_record(7, true)), id)->hostkey_algorithms(),
              std::vector<std::string>{gost_hostkey});
    EXPECT_TRUE(
        tn::link::make_algo_factory(io, getter_of(client_record(7, false, true)), id)->hostkey_algorithms().empty());
}

TEST(node_handshakes, with_real_keys) {
    struct case_t {
        const char* name;
        std::shared_ptr<const client_credentials_t> client;
        std::shared_ptr<const server_credentials_t> server;
        const char* client_error;  // null: both succeed
    };
    const std::vector<case_t> cases = {
        {"RSA only", client_record(7), server_record(5), nullptr},
        {"GOST certificate and RSA, CA configured", client_record(7, true), server_record(5, "node_chain.pem"),
         nullptr},
        {"node usage among other usages", client_record(7, true), server_record(5, "node_among_others_chain.pem"),
         nullptr},
        {"GOST certificate offered, no CA: ssh-rsa chosen", client_record(7), server_record(5, "node_chain.pem"),
         nullptr},
        {"certificate without extended key usage", client_record(7, true), server_record(5, "no_usage_chain.pem"),
         "SSH handshake: Bad key usage"},
        {"certificate without the node usage", client_record(7, true), server_record(5, "server_auth_only_chain.pem"),
         "SSH handshake: Bad key usage"},
        {"CA configured, server offers only ssh-rsa", client_record(7, true), server_record(5),
         "SSH handshake: No common key exchange algorithm"},
        {"configured CA unusable", client_record(7, false, true), server_record(5),
         "SSH handshake: No common key exchange algorithm"},
        {"server without credentials", client_record(7), nullptr, "SSH handshake: No common key exchange algorithm"},
        {"server's certificate of another key", client_record(7, true), server_record(5, "ca.pem"),
         "SSH handshake: No common key exchange algorithm"},
        {"server without node id offers no id exchange", client_record(7), server_record(0), "userauth: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        pair_result_t result = run_handshakes(io, c.client, c.server);
        if (c.client_error == nullptr) {
            ASSERT_EQ(result.client.text(), "success");
            ASSERT_EQ(result.server.text(), "success");
            // Each side learns the id the other announced.
            EXPECT_EQ(result.client.peer, node_id_t(5));
            EXPECT_EQ(result.server.peer, node_id_t(7));
            ASSERT_TRUE(result.client.link && result.server.link);
            EXPECT_EQ(result.client.link->name(), "");
            continue;
        }
        EXPECT_THAT(result.client.text(), StartsWith(c.client_error));
        EXPECT_EQ(result.client.peer, node_id_t());
        EXPECT_FALSE(result.client.link);
        EXPECT_TRUE(result.server.error);
        EXPECT_FALSE(result.server.link);
    }
}

TEST(node_handshakes, a_ca_that_does_not_load_fails_that_connection_only) {
    boost::asio::io_context io;
    log_capture_t log;
    auto client = std::make_shared<client_credentials_t>(*client_record(7));
    const std::string broken = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    client->ca.assign(broken.begin(), broken.end());
    pair_result_t result;
    EXPECT_NO_THROW(result = run_handshakes(io, client, server_record(5, "node_chain.pem")))
        << "the CA's failure left the event loop";
    EXPECT_THAT(result.client.text(), StartsWith("SSH handshake: "));
    EXPECT_TRUE(log.contains("4 Cannot use the CA certificates: ")) << log.dump();
    // The event loop goes on serving others.
    EXPECT_EQ(run_handshakes(io, client_record(7), server_record(5)).client.text(), "success");
}

TEST(node_handshakes, failure_codes) {
    boost::asio::io_context io;
    pair_result_t usage = run_handshakes(io, client_record(7, true), server_record(5, "no_usage_chain.pem"));
    EXPECT_EQ(tn::util::exception_error_code(usage.client.error),
              vl::ssh::make_error_code(vl::ssh::error_t::hostkey_signature_mismatch));
    pair_result_t no_methods = run_handshakes(io, client_record(7), server_record(0));
    EXPECT_EQ(tn::util::exception_error_code(no_methods.client.error),
              vl::ssh::make_error_code(vl::ssh::disconnect_reason_t::no_more_auth_methods_available));
}

// A client method that sends the given bytes as its request data and keeps what comes back.
class raw_method_t : public vl::ssh::userauth::client::auth_method_t {
public:
    raw_method_t(std::string name, std::string data, std::vector<std::string>& received)
        : name_(std::move(name)), data_(std::move(data)), received_(received) {}
    const std::string& name() const override { return name_; }
    void write_request(delegate_t&, std::string& payload) override { payload += data_; }
    void packet_received(boost::asio::const_buffer payload) override {
        received_.emplace_back(static_cast<const char*>(payload.data()), payload.size());
    }

private:
    std::string name_;
    std::string data_;
    std::vector<std::string>& received_;
};

std::string client_message(std::uint32_t id) {
    tn::link::ClientAuthMessage message;
    message.set_node_id(id);
    return message.SerializeAsString();
}

// Our server handshake (own id 5) against a bare SSH client that sends hand-made requests.
class server_under_test_t {
public:
    server_under_test_t() {
        auto [client_socket, server_socket] = socket_pair(io);
        server = std::make_unique<tn::link::server_handshake_t>(
            io, getter_of(server_record(5)), std::move(server_socket),
            [this](std::exception_ptr error, node_id_t peer, std::unique_ptr<tn::link::link_t> link) {
                result = {true, std::move(error), peer, std::move(link)};
            });
        creator.create_transport_layer(
            std::make_unique<vl::ssh::io::socket_impl_t>(std::move(client_socket)),
            vl::ssh::transport::transport_layer_creator_t::role_t::client,
            [this] { return tn::link::make_algo_factory(io, getter_of(client_record(0)), std::weak_ptr<node_id_t>()); },
            [this](const vl::ssh::exception_t* error, std::unique_ptr<vl::ssh::transport::transport_layer_t> t) {
                ASSERT_EQ(error, nullptr);
                transport = std::move(t);
            });
        EXPECT_TRUE(run_until(io, [this] { return transport != nullptr; }));
    }

    struct attempt_t {
        boost::system::error_code error;
        vl::ssh::userauth::client::auth_t::auth_result_t result{};
        std::set<std::string> methods;
    };

    attempt_t attempt(const std::string& user, std::unique_ptr<vl::ssh::userauth::client::auth_method_t> method) {
        attempt_t outcome;
        bool done = false;
        authenticator.authenticate(
            std::move(transport), std::move(method), user, "ssh-connection",
            [&](const boost::system::error_code& error, vl::ssh::userauth::client::auth_t::auth_result_t r,
                std::set<std::string> m, std::unique_ptr<vl::ssh::transport::transport_layer_t> t) {
                outcome = {error, r, std::move(m)};
                transport = std::move(t);
                done = true;
            });
        EXPECT_TRUE(run_until(io, [&] { return done; }));
        return outcome;
    }

    log_capture_t log;
    boost::asio::io_context io;
    std::unique_ptr<tn::link::server_handshake_t> server;
    result_t result;
    vl::ssh::transport::transport_layer_creator_t creator{io};
    std::unique_ptr<vl::ssh::transport::transport_layer_t> transport;
    vl::ssh::userauth::client::auth_t authenticator{io};
};

using result_code_t = vl::ssh::userauth::client::auth_t::auth_result_t;
const std::string method_name = "tarnd-id-exchange@tarnd.example";

TEST(id_exchange, server_end_by_request) {
    struct case_t {
        const char* name;
        const char* user;
        std::string data;
        result_code_t result;
        std::vector<std::string> replies;  // messages handed to the method
        std::string server_log;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        // Message 60 with node id 5 (08 05), then the success.
        {"own id announced", "tarnd", client_message(7), result_code_t::succeeded, {std::string("\x3c\x08\x05", 3)},
         "0 Auth (server): user tarnd successfully authenticated using method " + method_name},
        {"node id 0", "tarnd", client_message(0), result_code_t::failed, {},
         "0 Auth (server): user tarnd failed to authenticate using method " + method_name + " (4 attempts remain)"},
        {"another user", "root", client_message(7), result_code_t::failed, {},
         "0 Auth (server): user root failed to authenticate using method " + method_name + " (4 attempts remain)"},
    };
    // clang-format on
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        server_under_test_t server;
        std::vector<std::string> received;
        const auto outcome = server.attempt(c.user, std::make_unique<raw_method_t>(method_name, c.data, received));
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(received, c.replies);
        EXPECT_TRUE(server.log.contains(c.server_log)) << server.log.dump();
        if (c.result == result_code_t::succeeded) {
            ASSERT_TRUE(run_until(server.io, [&] { return server.result.done; }));
            EXPECT_EQ(server.result.text(), "success");
            EXPECT_EQ(server.result.peer, node_id_t(7));
        } else {
            EXPECT_EQ(outcome.methods, (std::set<std::string>{method_name, "publickey"}));
        }
    }
}

TEST(id_exchange, malformed_request_ends_the_connection) {
    server_under_test_t server;
    std::vector<std::string> received;
    // No node_id: the required field is missing.
    const auto outcome = server.attempt("tarnd", std::make_unique<raw_method_t>(method_name, "", received));
    EXPECT_TRUE(outcome.error);
    ASSERT_TRUE(run_until(server.io, [&] { return server.result.done; }));
    EXPECT_EQ(tn::util::exception_error_code(server.result.error),
              vl::ssh::make_error_code(vl::ssh::error_t::protocol_error));
}

TEST(id_exchange, five_failures_end_the_authentication) {
    server_under_test_t server;
    int failures = 0;
    while (failures < 10) {
        const auto outcome =
            server.attempt("tarnd", std::make_unique<vl::ssh::userauth::client::auth_method::none_t>());
        if (outcome.error || !server.transport) {
            break;
        }
        ++failures;
        if (server.result.done) {
            break;
        }
    }
    ASSERT_TRUE(run_until(server.io, [&] { return server.result.done; }));
    EXPECT_EQ(failures, 5);
    // The error of the authentication itself, without the handshake's prefix.
    EXPECT_EQ(server.result.text(), "Too many failed auth attempts");
    EXPECT_FALSE(server.result.link);
    for (int left = 4; left >= 0; --left) {
        EXPECT_TRUE(server.log.contains("user tarnd failed to authenticate using method none (" + std::to_string(left) +
                                        " attempts remain)"))
            << server.log.dump();
    }
}

TEST(node_handshakes, a_silent_client_fails_with_the_prefix) {
    boost::asio::io_context io;
    auto [client_socket, server_socket] = socket_pair(io);
    result_t result;
    tn::link::server_handshake_t server(
        io, getter_of(server_record(5)), std::move(server_socket),
        [&](std::exception_ptr error, node_id_t peer, std::unique_ptr<tn::link::link_t> link) {
            result = {true, std::move(error), peer, std::move(link)};
        });
    client_socket.close();
    ASSERT_TRUE(run_until(io, [&] { return result.done; }));
    EXPECT_THAT(result.text(), StartsWith("SSH handshake: "));
}

}  // namespace
