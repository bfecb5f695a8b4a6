/*
 * Takes the transport layer creator through real loopback connections, and the two service request
 * classes through a fake transport layer. In the first part one loop drives both ends until the
 * handler has stored an outcome, with time limits that turn a hang into a failed assertion. In the
 * second part the test plays the peer itself: it hands a message straight to the delegate that
 * start has registered and looks at what was sent, passed on or thrown.
 */
#include "support/kex_fakes.hpp"

#include "support/rsa_factories.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/service_request.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace vl::ssh::transport;
namespace util = vl::ssh::util;
using tcp = boost::asio::ip::tcp;

// The error is copied and the transport owned, so both can be examined after the callback has
// returned.
struct outcome_t {
    bool called = false;
    std::optional<vl::ssh::exception_t> error;
    std::unique_ptr<transport_layer_t> transport;
};

transport_layer_creator_t::handler_t record(outcome_t& outcome) {
    return [&outcome](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
        // Catches a second callback, which would otherwise silently replace the first result.
        EXPECT_FALSE(outcome.called);
        outcome.called = true;
        if (error) {
            outcome.error = *error;
        }
        outcome.transport = std::move(transport);
    };
}

// Works in a single thread: the listening socket completes the connection in its backlog, so
// connect returns before accept is called. Port 0 lets the system choose a free one, which
// local_endpoint then reports.
std::pair<tcp::socket, tcp::socket> connected_pair(boost::asio::io_context& io) {
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    return {std::move(client), acceptor.accept()};
}

TEST(transport_layer_creator, client_and_server_reach_the_service_with_one_session_id) {
    boost::asio::io_context io;
    auto [client_socket, server_socket] = connected_pair(io);
    // One RSA key is shared by pointer with the server's factories; the client side is built to
    // trust whatever host key it is shown.
    auto rsa = std::make_shared<util::scoped_rsa_t>(generate_rsa_key());
    transport_layer_creator_t client(io);
    transport_layer_creator_t server(io);
    outcome_t client_outcome, server_outcome;
    client.create_transport_layer(std::make_unique<vl::ssh::io::socket_impl_t>(std::move(client_socket)),
                                  transport_layer_creator_t::role_t::client, trusting_client_factories(),
                                  record(client_outcome));
    server.create_transport_layer(std::make_unique<vl::ssh::io::socket_impl_t>(std::move(server_socket)),
                                  transport_layer_creator_t::role_t::server, rsa_server_factories(io, rsa),
                                  record(server_outcome));
    // run_one_for returns 0 when nothing happens for 10 seconds, which ends the loop and leaves
    // the verdict to the assertion below.
    while (!(client_outcome.called && server_outcome.called) && io.run_one_for(std::chrono::seconds(10))) {
    }
    ASSERT_TRUE(client_outcome.called && server_outcome.called);
    ASSERT_FALSE(client_outcome.error) << client_outcome.error->what();
    ASSERT_FALSE(server_outcome.error) << server_outcome.error->what();
    // The session id is the hash of the first key exchange, so both sides must arrive at the same
    // value; 20 bytes is the length of a SHA-1 hash.
    EXPECT_EQ(client_outcome.transport->session_id().size(), 20u);
    EXPECT_EQ(client_outcome.transport->session_id(), server_outcome.transport->session_id());
}

TEST(transport_layer_creator, server_refuses_a_line_that_is_no_identification) {
    boost::asio::io_context io;
    auto [peer, server_socket] = connected_pair(io);
    transport_layer_creator_t server(io);
    outcome_t outcome;
    // A factory that returns null is enough here, because the connection fails on the
    // identification line, before any algorithm is needed.
    server.create_transport_layer(
        std::make_unique<vl::ssh::io::socket_impl_t>(std::move(server_socket)),
        transport_layer_creator_t::role_t::server, []() -> std::shared_ptr<algo_factory_t> { return nullptr; },
        record(outcome));
    // An SSH identification line starts with "SSH-", and this one does not.
    boost::asio::write(peer, boost::asio::buffer(std::string("HELLO\r\n")));
    while (!outcome.called && io.run_one_for(std::chrono::seconds(5))) {
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), make_error_code(vl::ssh::error_t::protocol_error));
    EXPECT_EQ(outcome.error->disconnect_reason(), 2u);
    EXPECT_FALSE(outcome.transport);
    // Gives the server time to finish its output, so that a packet sent after the failure would be
    // in the socket before the peer reads.
    io.run_for(std::chrono::milliseconds(50));
    std::string received(64, '\0');
    boost::system::error_code error;
    // The buffer is larger than the 19 bytes expected, so anything sent after the identification
    // would show up in the comparison.
    const std::size_t n = peer.read_some(boost::asio::buffer(received), error);
    EXPECT_EQ(received.substr(0, n), "SSH-2.0-KORB_11.0\r\n");  // no packet was ever sent
}

TEST(transport_layer_creator, peer_closing_during_the_first_exchange_is_one_failure) {
    boost::asio::io_context io;
    auto [peer, server_socket] = connected_pair(io);
    transport_layer_creator_t server(io);
    outcome_t outcome;
    server.create_transport_layer(
        std::make_unique<vl::ssh::io::socket_impl_t>(std::move(server_socket)),
        transport_layer_creator_t::role_t::server,
        [&io] { return std::shared_ptr<algo_factory_t>(make_algo_factory_server(io, {})); }, record(outcome));
    boost::asio::write(peer, boost::asio::buffer(std::string("SSH-2.0-peer\r\n")));
    // The identification is acceptable, so during this time the server moves on to the key
    // exchange, where the peer stays silent and then closes.
    io.run_for(std::chrono::milliseconds(50));
    peer.close();
    while (!outcome.called && io.run_one_for(std::chrono::seconds(5))) {
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.transport);
    // More turns after the failure give a second callback the chance to appear; record would
    // report it.
    io.run_for(std::chrono::milliseconds(50));
}

// A transport layer for the service step alone.
class fake_layer_t : public transport_layer_t {
public:
    // Filled by set_delegate when a service object starts; the tests deliver incoming packets by
    // calling it directly.
    delegate_t* delegate = nullptr;
    std::vector<std::string> sent;
    // Counts the packets asked for; nothing is delivered in response until the test does it.
    int requests = 0;
    std::string held;

    void set_delegate(delegate_t* d) override { delegate = d; }
    const std::string& session_id() const override { return held; }
    void send(std::string payload) override { sent.push_back(std::move(payload)); }
    void request_packet() override { ++requests; }
    void set_message_filter(message_filter_t) override {}
    void disconnect(std::uint32_t, std::string) override {}
    void close() override {}
};

// Builds a message number followed by a name with its length. The tail is added raw behind them,
// to make a message that is too long.
std::string service_message(std::uint8_t number, const std::string& name, const std::string& tail = {}) {
    std::string payload;
    util::write_byte(payload, number);
    util::write_string(payload, name);
    return payload + tail;
}

TEST(service_request, acceptor_accepts_only_its_services) {
    // Message 5 is the service request and 6 the acceptance; disconnect reason 2 is a protocol
    // error and 7 an unavailable service.
    struct row_t {
        std::string payload;
        std::optional<std::string> context;  // none: accepted
        std::uint32_t reason;
    } rows[] = {
        {service_message(5, "ssh-userauth"), std::nullopt, 0},
        {service_message(5, "ssh-connection"), "", 7},
        {service_message(5, "ssh-connection", "tail"), "", 7},  // refused before the format check
        {service_message(5, "ssh-userauth", "tail"), "Service request: Invalid message format", 2},
        {service_message(6, "ssh-userauth"), "Service request: Unexpected message: 6", 2},
    };
    for (const auto& row : rows) {
        auto layer = std::make_unique<fake_layer_t>();
        // Ownership moves to the acceptor with start, so this pointer is the test's only way to
        // the layer afterwards.
        fake_layer_t* raw = layer.get();
        service_acceptor_t acceptor;
        int calls = 0;
        std::string accepted;
        std::unique_ptr<transport_layer_t> handed_back;
        acceptor.start(std::move(layer), {"ssh-userauth"},
                       [&](const vl::ssh::exception_t*, std::string name, std::unique_ptr<transport_layer_t> t) {
                           ++calls;
                           accepted = name;
                           // Keeping the layer is necessary: if the parameter were left to destroy
                           // it, raw would dangle when the sent messages are compared below.
                           handed_back = std::move(t);
                       });
        EXPECT_EQ(raw->requests, 1);
        if (!row.context) {
            raw->delegate->packet_received(boost::asio::buffer(row.payload));
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(accepted, "ssh-userauth");
            // The acceptance repeats the requested name and is sent as message 6.
            EXPECT_EQ(raw->sent, std::vector<std::string>{service_message(6, "ssh-userauth")});
            continue;
        }
        try {
            // Refusals are thrown out of packet_received to its caller, which here is the test;
            // the handler is left uncalled, as the count after the catch confirms.
            raw->delegate->packet_received(boost::asio::buffer(row.payload));
            ADD_FAILURE() << *row.context;
        } catch (const vl::ssh::exception_t& error) {
            EXPECT_EQ(error.context(), *row.context);
            EXPECT_EQ(error.disconnect_reason(), row.reason);
            if (row.reason == 7) {
                EXPECT_EQ(error.code(), make_error_code(vl::ssh::error_t::service_not_available));
            }
        }
        EXPECT_EQ(calls, 0);
    }
}

TEST(service_request, requestor_checks_the_accepted_name) {
    // The peer's name goes into the disconnect description and the log, escaped.
    const std::pair<std::string, std::string> rows[] = {
        {"ssh-connection", "Service request: Invalid service: ssh-connection"},
        {"ssh-\r\nforged\x1b[0m", "Service request: Invalid service: ssh-\\x0D\\x0Aforged\\x1B[0m"},
    };
    for (const auto& [name, context] : rows) {
        auto layer = std::make_unique<fake_layer_t>();
        fake_layer_t* raw = layer.get();
        service_requestor_t requestor;
        requestor.start(std::move(layer), "ssh-userauth",
                        [](const vl::ssh::exception_t*, std::unique_ptr<transport_layer_t>) {
                            ADD_FAILURE() << "a wrong service was accepted";
                        });
        // The request goes out from within start, before any packet has come in.
        EXPECT_EQ(raw->sent, std::vector<std::string>{service_message(5, "ssh-userauth")});
        try {
            raw->delegate->packet_received(boost::asio::buffer(service_message(6, name)));
            ADD_FAILURE();
        } catch (const vl::ssh::exception_t& error) {
            // CR, LF and ESC from the peer appear as the visible text \x0D, \x0A and \x1B, so a
            // peer cannot break the log line or send terminal sequences through it.
            EXPECT_EQ(error.context(), context);
        }
    }
}

}  // namespace
