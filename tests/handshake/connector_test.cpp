// The node connector and acceptor over loopback: shared attempts, the duplicate rule, refused
// and stalled peers, and the listener itself.

#include "handshake_support.hpp"

#include "tn/link/link_store.hpp"
#include "tn/link/node_acceptor.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

using namespace handshake_test;
using tn::link::node_id_t;
using tcp = boost::asio::ip::tcp;
using iterator_t = tn::link::link_store_t::iterator;
using namespace std::chrono_literals;

std::shared_ptr<const server_credentials_t> server_record(std::uint32_t id) {
    auto record = std::make_shared<server_credentials_t>();
    record->own_id = node_id_t(id);
    record->rsa_key = load_key("rsa_server.pem");
    return record;
}

std::shared_ptr<const client_credentials_t> client_record(std::uint32_t id, bool ca_unusable = false) {
    auto record = std::make_shared<client_credentials_t>();
    record->own_id = node_id_t(id);
    record->ca_unusable = ca_unusable;
    return record;
}

tcp::endpoint endpoint(const char* address, unsigned short port) {
    return {boost::asio::ip::make_address(address), port};
}

// A port nobody listens on (just released).
unsigned short free_port(boost::asio::io_context& io) {
    tcp::acceptor probe(io, endpoint("127.0.0.1", 0));
    return probe.local_endpoint().port();
}

std::size_t links_in(tn::link::link_store_t& store) {
    return static_cast<std::size_t>(std::distance(store.begin(), store.end()));
}

struct outcome_t {
    bool done = false;
    std::exception_ptr error;
    iterator_t link;
};

// Connects and runs the loop until the connector has answered. The outcome is shared with
// the callback, which may still come after a wait that ran out.
outcome_t connect_and_wait(boost::asio::io_context& io, tn::link::node_connector_t& connector,
                           const tcp::endpoint& to) {
    auto outcome = std::make_shared<outcome_t>();
    connector.connect(to, [outcome](std::exception_ptr error, iterator_t link) {
        *outcome = {true, std::move(error), link};
    });
    EXPECT_TRUE(run_until(io, [&] { return outcome->done; })) << to;
    return *outcome;
}

// Node 5 listening on [::] and node 7 with its connector, in one event loop.
class linked_nodes_t : public testing::Test {
protected:
    tn::link::node_connector_t::callback_t keep(outcome_t& slot) {
        return [&slot](std::exception_ptr error, iterator_t link) { slot = {true, std::move(error), link}; };
    }
    bool wait(const outcome_t& slot) {
        return run_until(io, [&] { return slot.done; });
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    int links_of(tn::link::link_store_t& store, node_id_t id) {
        int n = 0;
        for (auto i = store.begin(); i != store.end(); ++i) {
            n += i->first == id;
        }
        return n;
    }

    log_capture_t log;
    boost::asio::io_context io;
    tn::link::link_store_t server_store{io};
    tn::link::node_acceptor_t acceptor{io, getter_of(server_record(5)), server_store, endpoint("::", 0)};
    tn::link::link_store_t client_store{io};
    tn::link::node_connector_t connector{io, client_record(7), client_store};
};

TEST_F(linked_nodes_t, concurrent_connects_share_one_connection_and_handshake) {
    std::vector<int> order;
    outcome_t first;
    outcome_t second;
    connector.connect(endpoint("127.0.0.1", port()), [&](std::exception_ptr error, iterator_t link) {
        order.push_back(1);
        first = {true, std::move(error), link};
    });
    connector.connect(endpoint("127.0.0.1", port()), [&](std::exception_ptr error, iterator_t link) {
        order.push_back(2);
        second = {true, std::move(error), link};
    });
    ASSERT_TRUE(wait(second));
    ASSERT_FALSE(first.error) << tn::util::exception_message(first.error);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.link, second.link);
    EXPECT_EQ(first.link->second->link().name(), "00000005 127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(log.count("Node connector: connected to server 127.0.0.1:"), 1);
    EXPECT_EQ(log.count("Node connector: handshake complete; server node id is 00000005"), 1);
    ASSERT_TRUE(run_until(io, [&] { return log.contains("Link store: new link: 00000007 [::ffff:127.0.0.1]:"); }))
        << log.dump();
    EXPECT_EQ(log.count("Node acceptor: new client accepted: "), 1);
}

TEST_F(linked_nodes_t, dual_stack_listener_and_a_second_endpoint_of_the_same_node) {
    outcome_t over_v4;
    connector.connect(endpoint("127.0.0.1", port()), keep(over_v4));
    ASSERT_TRUE(wait(over_v4));
    ASSERT_FALSE(over_v4.error) << tn::util::exception_message(over_v4.error);
    outcome_t over_v6;
    connector.connect(endpoint("::1", port()), keep(over_v6));
    ASSERT_TRUE(wait(over_v6));
    ASSERT_FALSE(over_v6.error) << tn::util::exception_message(over_v6.error);
    // The IPv6 listener served both families; the second handshake completed in full and its
    // link was dropped for the one this connector already had.
    EXPECT_EQ(log.count("Node acceptor: handshake complete; client node id is 00000007"), 2) << log.dump();
    EXPECT_TRUE(log.contains("0 Node connector: already connected to 00000005; dropping redundant connection"));
    EXPECT_EQ(over_v6.link, over_v4.link);
    EXPECT_EQ(links_of(client_store, node_id_t(5)), 1);
    // The server sees the redundant link end by the client's disconnect, reason 11.
    EXPECT_TRUE(run_until(io, [&] {
        return log.contains("Link store: link 00000007 [::1]:") && log.contains("[Disconnect:11]");
    })) << log.dump();
}

TEST_F(linked_nodes_t, a_link_opened_to_us_under_the_servers_id_is_not_reused) {
    // Another host reaches node 7's own listener first and claims to be node 5.
    tn::link::node_acceptor_t own_listener(io, getter_of(server_record(7)), client_store, endpoint("127.0.0.1", 0));
    tn::link::link_store_t impostor_store(io);
    tn::link::node_connector_t impostor(io, client_record(5), impostor_store);
    outcome_t claimed;
    impostor.connect(own_listener.local_endpoint(), keep(claimed));
    ASSERT_TRUE(wait(claimed));
    ASSERT_TRUE(run_until(io, [&] { return links_of(client_store, node_id_t(5)) == 1; }));
    const iterator_t inbound = client_store.find(node_id_t(5)).value();

    outcome_t uplink;
    connector.connect(endpoint("::1", port()), keep(uplink));
    ASSERT_TRUE(wait(uplink));
    ASSERT_FALSE(uplink.error) << tn::util::exception_message(uplink.error);
    EXPECT_NE(uplink.link, inbound);
    EXPECT_EQ(uplink.link->second->link().name(), "00000005 [::1]:" + std::to_string(port()));
    EXPECT_EQ(links_of(client_store, node_id_t(5)), 2);
    EXPECT_FALSE(log.contains("already connected to"));
}

TEST_F(linked_nodes_t, a_made_link_that_closed_while_still_referenced_is_not_reused) {
    // Node 5 first answers on a listener of its own, which then goes away with its links.
    auto first_store = std::make_unique<tn::link::link_store_t>(io);
    auto first_listener = std::make_unique<tn::link::node_acceptor_t>(io, getter_of(server_record(5)), *first_store,
                                                                      endpoint("127.0.0.1", 0));
    outcome_t first;
    connector.connect(first_listener->local_endpoint(), keep(first));
    ASSERT_TRUE(wait(first));
    ASSERT_FALSE(first.error) << tn::util::exception_message(first.error);
    const tn::link::link_store_t::link_ref_t held = client_store.make_link_ref(first.link);
    ASSERT_TRUE(run_until(io, [&] { return links_of(*first_store, node_id_t(7)) == 1; }));
    first_listener.reset();
    first_store.reset();
    ASSERT_TRUE(run_until(io, [&] { return !first.link->second->link().is_open(); })) << log.dump();
    EXPECT_EQ(links_of(client_store, node_id_t(5)), 1) << "the reference keeps the closed link in the store";

    outcome_t second;
    connector.connect(endpoint("127.0.0.1", port()), keep(second));
    ASSERT_TRUE(wait(second));
    ASSERT_FALSE(second.error) << tn::util::exception_message(second.error);
    EXPECT_NE(second.link, first.link);
    EXPECT_TRUE(second.link->second->link().is_open());
    EXPECT_FALSE(log.contains("already connected to"));
}

TEST_F(linked_nodes_t, a_refused_connection_leaves_nothing_pending) {
    const unsigned short closed = free_port(io);
    outcome_t refused;
    connector.connect(endpoint("127.0.0.1", closed), keep(refused));
    ASSERT_TRUE(wait(refused));
    EXPECT_EQ(tn::util::exception_error_code(refused.error),
              boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    // The next request for that endpoint is an attempt of its own.
    tn::link::link_store_t store(io);
    tn::link::node_acceptor_t late(io, getter_of(server_record(9)), store, endpoint("127.0.0.1", closed));
    outcome_t retried;
    connector.connect(endpoint("127.0.0.1", closed), keep(retried));
    ASSERT_TRUE(wait(retried));
    ASSERT_FALSE(retried.error) << tn::util::exception_message(retried.error);
    EXPECT_EQ(retried.link->first, node_id_t(9));
}

TEST_F(linked_nodes_t, an_unusable_ca_refuses_every_uplink) {
    outcome_t linked;
    connector.connect(endpoint("127.0.0.1", port()), keep(linked));
    ASSERT_TRUE(wait(linked));
    ASSERT_FALSE(linked.error);
    connector.set_credentials(client_record(7, true));
    outcome_t refused;
    connector.connect(endpoint("127.0.0.1", port()), keep(refused));
    ASSERT_TRUE(wait(refused));
    EXPECT_EQ(tn::util::exception_message(refused.error),
              "Node connector: no uplink is trusted, the configured CA certificates cannot be used");
}

// A peer that accepts the TCP connection and never says a word.
class stalling_peer_t {
public:
    explicit stalling_peer_t(boost::asio::io_context& io) : acceptor_(io, endpoint("127.0.0.1", 0)) { accept(); }
    tcp::endpoint endpoint_() const { return acceptor_.local_endpoint(); }
    std::size_t accepted() const { return sockets_.size(); }

private:
    void accept() {
        acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (!error) {
                sockets_.push_back(std::move(socket));
                accept();
            }
        });
    }
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> sockets_;
};

TEST(node_connector, a_stalled_handshake_ends_at_the_deadline) {
    boost::asio::io_context io;
    stalling_peer_t peer(io);
    tn::link::link_store_t store(io);
    tn::link::node_connector_t connector(io, client_record(7), store, 300ms);
    outcome_t stalled;
    const auto started = std::chrono::steady_clock::now();
    connector.connect(peer.endpoint_(), [&](std::exception_ptr error, iterator_t link) {
        stalled = {true, std::move(error), link};
    });
    ASSERT_TRUE(run_until(io, [&] { return stalled.done; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    std::ostringstream expected;
    expected << "Handshake with " << peer.endpoint_() << " did not complete within 300 ms";
    EXPECT_EQ(tn::util::exception_message(stalled.error), expected.str());
    EXPECT_EQ(tn::util::exception_error_code(stalled.error), boost::system::error_code(boost::asio::error::timed_out));
}

TEST(node_connector, destroyed_with_an_attempt_pending_calls_nobody) {
    boost::asio::io_context io;
    stalling_peer_t peer(io);
    tn::link::link_store_t store(io);
    bool called = false;
    auto connector = std::make_unique<tn::link::node_connector_t>(io, client_record(7), store, 200ms);
    connector->connect(peer.endpoint_(), [&](std::exception_ptr, iterator_t) { called = true; });
    ASSERT_TRUE(run_until(io, [&] { return peer.accepted() == 1; }));
    connector.reset();
    run_until(
        io, [] { return false; }, 500ms);
    EXPECT_FALSE(called);
}

TEST(node_acceptor, a_stalled_client_does_not_block_others_and_meets_the_deadline) {
    log_capture_t log;
    boost::asio::io_context io;
    tn::link::link_store_t server_store(io);
    tn::link::node_acceptor_t acceptor(io, getter_of(server_record(5)), server_store, endpoint("127.0.0.1", 0), 500ms);
    tcp::socket silent(io);
    silent.connect(acceptor.local_endpoint());
    tn::link::link_store_t client_store(io);
    tn::link::node_connector_t connector(io, client_record(7), client_store);
    outcome_t linked;
    connector.connect(acceptor.local_endpoint(), [&](std::exception_ptr error, iterator_t link) {
        linked = {true, std::move(error), link};
    });
    ASSERT_TRUE(run_until(io, [&] { return linked.done; }));
    ASSERT_FALSE(linked.error) << tn::util::exception_message(linked.error);
    EXPECT_FALSE(log.contains("Cannot accept client"));
    std::ostringstream expected;
    expected << "1 Node acceptor: Cannot accept client: Handshake with " << silent.local_endpoint()
             << " did not complete within 500 ms";
    EXPECT_TRUE(run_until(io, [&] { return log.contains(expected.str()); })) << log.dump();
}

TEST(node_acceptor, setting_up_fails_with_the_step_named) {
    boost::asio::io_context io;
    tn::link::link_store_t store(io);
    tn::link::node_acceptor_t first(io, getter_of(server_record(5)), store, endpoint("127.0.0.1", 0));
    const tcp::endpoint taken = first.local_endpoint();
    try {
        tn::link::node_acceptor_t second(io, getter_of(server_record(5)), store, taken);
        FAIL() << "bound twice";
    } catch (const boost::system::system_error& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("Cannot bind to 127.0.0.1:" + std::to_string(taken.port()) + ": "));
        EXPECT_EQ(e.code(), boost::system::error_code(EADDRINUSE, boost::system::system_category()));
    }
}

TEST(node_acceptor, destroyed_while_accepting_leaves_the_loop_running) {
    boost::asio::io_context io;
    tn::link::link_store_t store(io);
    auto acceptor =
        std::make_unique<tn::link::node_acceptor_t>(io, getter_of(server_record(5)), store, endpoint("::1", 0));
    io.poll();
    acceptor.reset();
    EXPECT_NO_THROW(io.run_for(100ms));
}

TEST(node_acceptor, per_connection_accept_errors_are_retried) {
    using boost::system::error_code;
    const auto system = [](int value) { return error_code(value, boost::system::system_category()); };
    for (int transient :
         {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ECONNABORTED}) {
        EXPECT_TRUE(tn::link::accept_error_is_transient(system(transient))) << transient;
    }
    for (int fatal : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EBADF, EINVAL}) {
        EXPECT_FALSE(tn::link::accept_error_is_transient(system(fatal))) << fatal;
    }
    EXPECT_FALSE(tn::link::accept_error_is_transient(boost::asio::error::operation_aborted));
}

// A listener of node 5 that allows `limit` links from other nodes, and the nodes that link to it.
struct limited_listener_t {
    explicit limited_listener_t(std::size_t limit)
        : acceptor(io, getter_of(server_record(5)), server_store, endpoint("127.0.0.1", 0),
                   tn::link::default_handshake_deadline, limit) {}

    // A node of its own, with a store of its own.
    tn::link::node_connector_t& new_node(std::uint32_t id) {
        client_stores.push_back(std::make_unique<tn::link::link_store_t>(io));
        connectors.push_back(
            std::make_unique<tn::link::node_connector_t>(io, client_record(id), *client_stores.back()));
        return *connectors.back();
    }

    log_capture_t log;
    boost::asio::io_context io;
    tn::link::link_store_t server_store{io};
    tn::link::node_acceptor_t acceptor;
    std::vector<std::unique_ptr<tn::link::link_store_t>> client_stores;
    std::vector<std::unique_ptr<tn::link::node_connector_t>> connectors;
};

// Two downstream nodes may link to a listener that allows two: a third is refused at once,
// links this node made itself do not count, and once a downstream link has gone the next
// node gets in.
TEST(node_acceptor, links_of_other_nodes_beyond_the_limit_are_refused) {
    limited_listener_t listener(2);
    boost::asio::io_context& io = listener.io;
    // An uplink of the server's own.
    tn::link::link_store_t uplink_store(io);
    tn::link::node_acceptor_t uplink(io, getter_of(server_record(6)), uplink_store, endpoint("127.0.0.1", 0));
    tn::link::node_connector_t own_connector(io, client_record(5), listener.server_store);
    const outcome_t made = connect_and_wait(io, own_connector, uplink.local_endpoint());
    ASSERT_FALSE(made.error) << tn::util::exception_message(made.error);

    const auto connect = [&](std::uint32_t id) {
        return connect_and_wait(io, listener.new_node(id), listener.acceptor.local_endpoint());
    };
    for (std::uint32_t id : {7u, 8u}) {
        const outcome_t outcome = connect(id);
        EXPECT_FALSE(outcome.error) << "node " << id << ": " << tn::util::exception_message(outcome.error);
    }
    ASSERT_TRUE(run_until(io, [&] { return listener.server_store.accepted_links() == 2; }));
    EXPECT_TRUE(connect(9).error);
    EXPECT_TRUE(listener.log.contains("Node acceptor: refusing 127.0.0.1:")) << listener.log.dump();
    EXPECT_TRUE(listener.log.contains(": the limit of 2 links from other nodes is reached")) << listener.log.dump();
    EXPECT_EQ(links_in(listener.server_store), 3u) << "two downstream links and the one made";

    // Node 7 goes: its link closes on the server, which then lets the next node in.
    listener.connectors.front().reset();
    listener.client_stores.front().reset();
    ASSERT_TRUE(run_until(io, [&] { return listener.server_store.accepted_links() == 1; }));
    const outcome_t admitted = connect(10);
    EXPECT_FALSE(admitted.error) << tn::util::exception_message(admitted.error);
    EXPECT_TRUE(run_until(io, [&] { return listener.server_store.accepted_links() == 2; }));
}

// Handshakes that were all accepted below the limit: the ones that complete after it is
// reached lose their links.
TEST(node_acceptor, a_handshake_that_completes_beyond_the_limit_loses_its_link) {
    limited_listener_t listener(1);
    int done = 0;
    for (std::uint32_t id : {7u, 8u, 9u}) {
        listener.new_node(id).connect(listener.acceptor.local_endpoint(),
                                      [&](std::exception_ptr, iterator_t) { ++done; });
    }
    ASSERT_TRUE(run_until(
        listener.io, [&] { return done == 3; }, 60s));
    ASSERT_TRUE(run_until(
        listener.io, [&] { return listener.log.contains(": the limit of 1 links from other nodes is reached"); }, 60s))
        << listener.log.dump();
    EXPECT_EQ(listener.server_store.accepted_links(), 1u);
    EXPECT_EQ(links_in(listener.server_store), 1u);
}

}  // namespace
