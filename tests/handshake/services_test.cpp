// The node acceptor and connector services following the configuration.

#include "handshake_support.hpp"

#include "tarnd_config.pb.h"
#include "tn/link/node_connector.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/pki.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/ip/address.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace handshake_test;
using tcp = boost::asio::ip::tcp;
using iterator_t = tn::link::link_store_t::iterator;

// Binding port 0 makes the system choose an unused port. The probe closes on return, so a listener
// can bind the number afterwards, but nothing reserves it in between.
unsigned short free_port(boost::asio::io_context& io) {
    tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// No listener holds the port (links accepted on it may still be open).
bool port_is_free(boost::asio::io_context& io, unsigned short port) {
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v4(), error);
    // Without this option, links still open on the port could make the bind fail although no
    // listener is left. Each call overwrites the error, so the result is that of the bind.
    probe.set_option(boost::asio::socket_base::reuse_address(true), error);
    probe.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// The tests edit the configuration, call reload() and look at the log, the acceptor or a real
// connection. Members are constructed in declaration order and destroyed in reverse, so the
// services must stay below the io context, configuration, pki and store they are given.
class services_t : public testing::Test {
protected:
    void listen(const std::string& address, std::uint32_t port) {
        config.mutable_listen_address()->mutable_socket()->set_address(address);
        config.mutable_listen_address()->mutable_socket()->set_port(port);
    }
    void reload() {
        // The pki goes first, so that the two services given it reload against the current
        // configuration's credentials.
        pki.reload();
        acceptor.reload();
        connector.reload();
    }
    // Connects node id 9 to the given port; the outcome's text, "success" when it linked.
    std::string try_link(unsigned short port) {
        // The client's side gets its own store, apart from the one the services under test share.
        // Both sides run on the same io context, so the wait below drives the whole handshake.
        tn::link::link_store_t store(io);
        auto record = std::make_shared<client_credentials_t>();
        record->own_id = tn::link::node_id_t(9);
        tn::link::node_connector_t client(io, record, store);
        std::string text;
        client.connect({boost::asio::ip::make_address("127.0.0.1"), port}, [&](std::exception_ptr error, iterator_t) {
            // An empty text means "not finished yet" to the wait below, so success needs a word of
            // its own.
            text = error ? tn::util::exception_message(error) : "success";
        });
        // ASSERT_TRUE cannot be used in a function that returns a value. If the wait fails, the
        // caller gets an empty text, which matches no expected outcome.
        EXPECT_TRUE(run_until(io, [&] { return !text.empty(); }));
        return text;
    }

    log_capture_t log;
    boost::asio::io_context io;
    vl::TarnDConfig config;
    tn::service::pki_t pki{config};
    tn::service::link_store_t links{io};
    tn::service::node_acceptor_t acceptor{io, config, pki, links};
    tn::service::node_connector_t connector{io, pki, links};
};

TEST_F(services_t, reload_with_the_endpoint_unchanged_changed_and_removed) {
    config.set_rsa_key_path(fixture("rsa_server.pem"));
    const unsigned short first = free_port(io);
    listen("127.0.0.1", first);
    reload();
    EXPECT_TRUE(log.contains("2 Node acceptor: listening at 127.0.0.1:" + std::to_string(first))) << log.dump();
    // Kept to compare addresses after the next reload: the same pointer shows that the listener
    // was not replaced.
    const tn::link::node_acceptor_t* listening = acceptor.acceptor();
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->local_endpoint().port(), first);
    EXPECT_EQ(try_link(first), "success");

    // Unchanged: the same listener, with the credentials of this configuration for new
    // handshakes: without a key nothing can be offered any more.
    config.clear_rsa_key_path();
    // Drops the first reload's messages, so that what is found below was logged later.
    log.clear();
    reload();
    EXPECT_TRUE(log.contains("0 Node acceptor: listen endpoint unchanged"));
    EXPECT_EQ(acceptor.acceptor(), listening);
    EXPECT_EQ(try_link(first), "SSH handshake: No common key exchange algorithm");

    // The first listener still holds its port here, so the system has to choose another one and
    // the endpoint really changes.
    const unsigned short second = free_port(io);
    listen("127.0.0.1", second);
    config.set_rsa_key_path(fixture("rsa_server.pem"));
    reload();
    EXPECT_TRUE(log.contains("0 Node acceptor: listen endpoint changed"));
    EXPECT_TRUE(log.contains("2 Node acceptor: listening at 127.0.0.1:" + std::to_string(second)));
    EXPECT_TRUE(port_is_free(io, first));
    EXPECT_EQ(try_link(second), "success");

    config.clear_listen_address();
    reload();
    EXPECT_EQ(acceptor.acceptor(), nullptr);
    EXPECT_TRUE(log.contains("2 Node acceptor: no listen endpoint configured, will not accept clients"));
    EXPECT_TRUE(port_is_free(io, second));
}

TEST_F(services_t, unusable_listen_addresses_fail_the_reload) {
    struct case_t {
        std::string address;
        std::uint32_t port;
        // The expected start of the error text. An empty one matches every message, so that row
        // only requires a system_error.
        const char* text;
    };
    const std::vector<case_t> cases = {
        {"", 4040, "tcp endpoint cast: Invalid argument"},
        {"127.0.0.1", 0, "tcp endpoint cast: Invalid argument"},
        // Not cut to its low 16 bits (65536 would have become an ephemeral port).
        {"127.0.0.1", 65536, "listen_address: port 65536 is outside 1..65535: Invalid argument"},
        {"127.0.0.1", 4294967295u, "listen_address: port 4294967295 is outside 1..65535: Invalid argument"},
        // No name resolution.
        {"localhost", 4040, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.address + " " + std::to_string(c.port));
        listen(c.address, c.port);
        try {
            acceptor.reload();
            ADD_FAILURE() << "accepted";
        } catch (const boost::system::system_error& e) {
            // Only the start is compared, because Boost may append details such as the error
            // category and value.
            EXPECT_THAT(e.what(), testing::StartsWith(c.text));
        }
        EXPECT_EQ(acceptor.acceptor(), nullptr);
    }
}

TEST_F(services_t, an_ipv6_any_address_serves_ipv4_clients) {
    config.set_rsa_key_path(fixture("rsa_server.pem"));
    const unsigned short port = free_port(io);
    listen("::", port);
    reload();
    EXPECT_TRUE(log.contains("2 Node acceptor: listening at [::]:" + std::to_string(port)));
    EXPECT_EQ(try_link(port), "success");
}

TEST_F(services_t, an_unusable_ca_makes_the_connector_refuse_uplinks) {
    const std::string garbage = fixture("gost.csr");
    config.set_gost_ca_path(garbage);
    // Unlike a bad listen address, an unusable CA does not make the reload throw; it shows in the
    // pki's state and when an uplink is tried.
    reload();
    ASSERT_TRUE(pki.ca_unusable());
    std::string text;
    // The expected text is the connector's own refusal, not a socket error, so it does not matter
    // whether anything listens on port 1.
    connector.connector().connect(
        {boost::asio::ip::make_address("127.0.0.1"), 1},
        [&](std::exception_ptr error, iterator_t) { text = tn::util::exception_message(error); });
    ASSERT_TRUE(run_until(io, [&] { return !text.empty(); }));
    EXPECT_EQ(text, "Node connector: no uplink is trusted, the configured CA certificates cannot be used");
}

}  // namespace
