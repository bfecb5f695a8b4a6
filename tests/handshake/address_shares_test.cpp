// What one source address may take of the node acceptor: its share of the links of other
// nodes and of the unfinished handshakes, while clients from other loopback addresses link.

#include "handshake_support.hpp"

#include "tn/link/link_store.hpp"
#include "tn/link/node_acceptor.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace handshake_test;
using tn::link::node_id_t;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<const server_credentials_t> server_record(std::uint32_t id) {
    auto record = std::make_shared<server_credentials_t>();
    record->own_id = node_id_t(id);
    record->rsa_key = load_key("rsa_server.pem");
    return record;
}

boost::asio::ip::address address(const char* text) { return boost::asio::ip::make_address(text); }

// A TCP connection from `source` (any address of lo) to the endpoint, left silent.
std::unique_ptr<tcp::socket> connect_from(boost::asio::io_context& io, const char* source, const tcp::endpoint& to) {
    auto socket = std::make_unique<tcp::socket>(io, tcp::v4());
    socket->bind({address(source), 0});
    socket->connect(to);
    return socket;
}

// A node that links to the endpoint from `source`; its link lives in a store of its own,
// and goes when the client is destroyed.
class bound_client_t {
public:
    bound_client_t(boost::asio::io_context& io, const char* source, const tcp::endpoint& to, std::uint32_t id)
        : store_(io) {
        auto record = std::make_shared<client_credentials_t>();
        record->own_id = node_id_t(id);
        handshake_ = std::make_unique<tn::link::client_handshake_t>(
            io, getter_of<client_credentials_t>(record), std::move(*connect_from(io, source, to)),
            [this](std::exception_ptr error, node_id_t server, std::unique_ptr<tn::link::link_t> link) {
                done_ = true;
                error_ = error;
                if (link) {
                    store_.add_link(server, std::move(link));
                }
            });
    }

    bool done() const { return done_; }
    const std::exception_ptr& error() const { return error_; }

private:
    tn::link::link_store_t store_;
    std::unique_ptr<tn::link::client_handshake_t> handshake_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Two links per address: a third from one address is refused as soon as it is accepted while
// other addresses link, and a link that goes gives its address's place back.
TEST(node_acceptor, each_source_address_holds_at_most_its_share_of_links) {
    log_capture_t log;
    boost::asio::io_context io;
    tn::link::link_store_t server_store(io);
    tn::link::node_acceptor_t acceptor(io, getter_of(server_record(5)), server_store,
                                       tcp::endpoint(address("127.0.0.1"), 0), tn::link::default_handshake_deadline,
                                       tn::link::node_acceptor_t::max_downstream_links, 2);
    std::list<bound_client_t> clients;
    const auto link_from = [&](const char* source, std::uint32_t id) -> bound_client_t& {
        bound_client_t& client = clients.emplace_back(io, source, acceptor.local_endpoint(), id);
        EXPECT_TRUE(run_until(io, [&] { return client.done(); })) << source;
        return client;
    };
    struct case_t {
        const char* source;
        bool linked;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"127.0.0.2", true},
        {"127.0.0.2", true},
        {"127.0.0.2", false},  // beyond its share
        {"127.0.0.3", true},   // another address
        {"127.0.0.2", false},
        {"127.0.0.3", true},
        {"127.0.0.3", false},
    };
    // clang-format on
    std::uint32_t id = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto started = std::chrono::steady_clock::now();
        const bound_client_t& client = link_from(c.source, id++);
        EXPECT_EQ(!client.error(), c.linked) << tn::util::exception_message(client.error());
        if (!c.linked) {
            // Closed at once, never left to the handshake deadline.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        }
    }
    EXPECT_TRUE(log.contains("Node acceptor: refusing 127.0.0.2:")) << log.dump();
    EXPECT_TRUE(log.contains(": the share of 2 links of 127.0.0.2 is reached")) << log.dump();
    EXPECT_EQ(server_store.accepted_links_from(address("127.0.0.2")), 2u);
    EXPECT_EQ(server_store.accepted_links_from(address("127.0.0.3")), 2u);
    EXPECT_EQ(server_store.accepted_links(), 4u);

    // The first link of 127.0.0.2 goes: its place is the next client's.
    clients.pop_front();
    ASSERT_TRUE(run_until(io, [&] { return server_store.accepted_links() == 3; }));
    EXPECT_EQ(server_store.accepted_links_from(address("127.0.0.2")), 1u);
    EXPECT_FALSE(link_from("127.0.0.2", id++).error());
    EXPECT_EQ(server_store.accepted_links_from(address("127.0.0.2")), 2u);
}

// Silent connections from one address fill that address's share of the unfinished
// handshakes: one more from it is closed at once, a client from another address links.
TEST(node_acceptor, one_address_takes_only_its_share_of_the_unfinished_handshakes) {
    log_capture_t log;
    boost::asio::io_context io;
    tn::link::link_store_t server_store(io);
    tn::link::node_acceptor_t acceptor(io, getter_of(server_record(5)), server_store,
                                       tcp::endpoint(address("127.0.0.1"), 0));
    const tcp::endpoint to = acceptor.local_endpoint();
    std::vector<std::unique_ptr<tcp::socket>> silent;
    for (std::size_t i = 0; i < tn::link::node_acceptor_t::max_unfinished_handshakes_per_address; ++i) {
        silent.push_back(connect_from(io, "127.0.0.2", to));
    }
    ASSERT_TRUE(run_until(io, [&] {
        return log.contains("Node acceptor: new client accepted: 127.0.0.2:" +
                            std::to_string(silent.back()->local_endpoint().port()));
    })) << log.dump();

    const std::unique_ptr<tcp::socket> beyond = connect_from(io, "127.0.0.2", to);
    std::vector<char> byte(1);
    bool closed = false;
    boost::asio::async_read(
        *beyond, boost::asio::buffer(byte), [&](const boost::system::error_code& error, std::size_t) {
            closed = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        });
    EXPECT_TRUE(run_until(
        io, [&] { return closed; }, 5s))
        << "closed as soon as it is accepted";
    EXPECT_TRUE(log.contains(": 16 handshakes of 127.0.0.2 are unfinished")) << log.dump();

    bound_client_t other(io, "127.0.0.3", to, 7);
    ASSERT_TRUE(run_until(io, [&] { return other.done(); }));
    EXPECT_FALSE(other.error()) << tn::util::exception_message(other.error());
}

}  // namespace
