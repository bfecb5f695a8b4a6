// One TCP connection against the tests' own name server: batching, replies in any order,
// the waits, the replies that fail the connection, reuse and the server's idle close.
#include "dns/engine_support.hpp"
#include "support/fake_name_server.hpp"
#include "dns/wire.hpp"
#include "vl/dns/client/tcp_socket.hpp"

#include <gtest/gtest.h>

namespace {

using action_t = fake_name_server_t::action_t;
using request_t = fake_name_server_t::request_t;
using vl::dns::client::tcp_socket_t;

boost::asio::ip::tcp::endpoint endpoint_of(const fake_name_server_t& server) {
    return {server.address(), server.port()};
}

vl::dns::bytes_t answer(const vl::dns::message_t& request, const std::string& address) {
    auto reply = reply_to(request);
    add_a_record(reply, address);
    return encode_message(reply);
}

std::string answered_address(const outcome_t& outcome) {
    const auto& answers = outcome.query->response.answers;
    return answers.size() == 1 ? rdata_text(answers[0]) : "no answer";
}

TEST(tcp_socket, questions_before_the_connection_go_in_one_batch_and_replies_come_in_any_order) {
    boost::asio::io_context io;
    std::vector<vl::dns::message_t> held;
    fake_name_server_t server(io, [&](const request_t& request) {
        held.push_back(request.message);
        if (held.size() < 2) {
            return std::vector<action_t>{};
        }
        // The second reply first, and the first one split into three writes.
        const auto first = answer(held[0], "192.0.2.1");
        const vl::dns::bytes_t length = {static_cast<std::uint8_t>(first.size() >> 8),
                                         static_cast<std::uint8_t>(first.size())};
        return std::vector<action_t>{
            {answer(held[1], "192.0.2.2")},
            {{length[0]}, std::chrono::milliseconds(20), false, true},
            {{length[1], first[0], first[1], first[2]}, std::chrono::milliseconds(40), false, true},
            {vl::dns::bytes_t(first.begin() + 3, first.end()), std::chrono::milliseconds(60), false, true},
        };
    });
    const auto connection = tcp_socket_t::make(io, endpoint_of(server), quick_options());
    outcome_t first, second;
    connection->async_query(a_query("first.test"), first.handler());
    connection->async_query(a_query("second.test"), second.handler());
    EXPECT_FALSE(first.done);
    ASSERT_TRUE(run_until(io, [&] { return first.done && second.done; }));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(answered_address(first), "192.0.2.1");
    EXPECT_EQ(answered_address(second), "192.0.2.2");
    EXPECT_EQ(server.connections_accepted(), 1u);
    ASSERT_FALSE(server.tcp_read_sizes().empty());
    EXPECT_EQ(server.tcp_read_sizes()[0],
              2 + first.query->udp_request().size() + 2 + second.query->udp_request().size());
}

// Replies that fail every question pending on the connection.
TEST(tcp_socket, bad_replies_fail_every_pending_question) {
    struct case_t {
        const char* what;
        std::function<action_t(const vl::dns::message_t&)> reply;
        boost::system::error_code expected;
    };
    const auto format_error = vl::dns::make_error_code(vl::dns::rcode_t::format_error);
    // clang-format off
    const std::vector<case_t> cases = {
        {"length 0", [](const vl::dns::message_t&) { return action_t{{0, 0}, {}, false, true}; }, format_error},
        {"length 1", [](const vl::dns::message_t&) { return action_t{{0, 1, 0}, {}, false, true}; }, format_error},
        {"an id nobody asked with",
         [](const vl::dns::message_t& request) {
             auto reply = reply_to(request);
             reply.id = static_cast<std::uint16_t>(reply.id ^ 0x5555);
             return action_t{encode_message(reply)};
         },
         format_error},
        {"a pending id with another question",
         [](const vl::dns::message_t& request) {
             auto reply = reply_to(request);
             reply.questions[0].name = "other.test.";
             return action_t{encode_message(reply)};
         },
         format_error},
        {"a reply that does not decode",
         [](const vl::dns::message_t& request) {
             auto bytes = encode_message(reply_to(request));
             bytes.push_back(0);
             return action_t{bytes};
         },
         format_error},
        {"the server closes", [](const vl::dns::message_t&) { return action_t{{}, {}, false, true, true}; },
         boost::asio::error::eof},
        {"no reply", [](const vl::dns::message_t&) { return action_t{{}, std::chrono::hours(1)}; },
         system_code(ETIMEDOUT)},
    };
    // clang-format on
    for (const auto& c : cases) {
        boost::asio::io_context io;
        fake_name_server_t server(io, [&](const request_t& request) {
            if (request.message.questions[0].name != "first.test.") {
                return std::vector<action_t>{};
            }
            return std::vector<action_t>{c.reply(request.message)};
        });
        const auto connection = tcp_socket_t::make(io, endpoint_of(server), quick_options());
        outcome_t first, second;
        connection->async_query(a_query("first.test"), first.handler());
        connection->async_query(a_query("second.test"), second.handler());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_until(io, [&] { return first.done && second.done; })) << c.what;
        EXPECT_EQ(first.error, c.expected) << c.what;
        EXPECT_EQ(second.error, c.expected) << c.what;
        EXPECT_FALSE(connection->is_open()) << c.what;
        if (c.expected == system_code(ETIMEDOUT)) {
            EXPECT_NEAR(seconds_since(start, first.at), 1.0, 0.4);
        }
        // The connection is made again for the next question.
        outcome_t later;
        connection->async_query(a_query("first.test"), later.handler());
        ASSERT_TRUE(run_until(io, [&] { return later.done; })) << c.what;
        EXPECT_EQ(connection->connections_made(), 2u) << c.what;
    }
}

TEST(tcp_socket, connection_reused_while_open_and_made_anew_after_the_idle_lifetime) {
    boost::asio::io_context io;
    fake_name_server_t server(
        io, [](const request_t& request) { return std::vector<action_t>{{answer(request.message, "192.0.2.5")}}; });
    const auto connection = tcp_socket_t::make(io, endpoint_of(server), quick_options());
    for (int i = 0; i < 3; ++i) {
        outcome_t outcome;
        connection->async_query(a_query(), outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
        EXPECT_FALSE(outcome.error);
    }
    EXPECT_EQ(connection->connections_made(), 1u);
    EXPECT_EQ(server.connections_accepted(), 1u);
    // Idle lifetime of 1 s: closed by then, quietly.
    run_for(io, std::chrono::milliseconds(1400));
    EXPECT_FALSE(connection->is_open());
    outcome_t outcome;
    connection->async_query(a_query(), outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// A server that closes the connection while it is idle does not fail the next question.
TEST(tcp_socket, server_closing_an_idle_connection) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [](const request_t& request) {
        action_t reply{answer(request.message, "192.0.2.6")};
        reply.close = true;
        return std::vector<action_t>{reply};
    });
    auto options = quick_options();
    options.tcp_idle_lifetime = 60;
    const auto connection = tcp_socket_t::make(io, endpoint_of(server), options);
    outcome_t first;
    connection->async_query(a_query(), first.handler());
    ASSERT_TRUE(run_until(io, [&] { return first.done; }));
    EXPECT_FALSE(first.error);
    // Seen at the server's close, long before the idle lifetime (60 s) would end it.
    ASSERT_TRUE(run_until(
        io, [&] { return !connection->is_open(); }, std::chrono::seconds(30)));
    outcome_t second;
    connection->async_query(a_query(), second.handler());
    ASSERT_TRUE(run_until(io, [&] { return second.done; }));
    EXPECT_FALSE(second.error);
    EXPECT_EQ(answered_address(second), "192.0.2.6");
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(tcp_socket, refused_connection_and_unwritable_name) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    const auto connection = tcp_socket_t::make(io, {boost::asio::ip::make_address("127.0.0.1"), port}, quick_options());
    outcome_t refused, bad_name;
    connection->async_query(a_query(), refused.handler());
    connection->async_query(a_query("bad..name"), bad_name.handler());
    EXPECT_FALSE(bad_name.done);
    ASSERT_TRUE(run_until(io, [&] { return refused.done && bad_name.done; }));
    EXPECT_EQ(refused.error, boost::asio::error::connection_refused);
    EXPECT_EQ(bad_name.error, vl::dns::make_error_code(vl::dns::rcode_t::format_error));
}

TEST(tcp_socket, close_fails_pending_questions_after_the_call) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [](const request_t&) { return std::vector<action_t>{}; });
    auto options = quick_options();
    options.tcp_reply_wait = 30;
    const auto connection = tcp_socket_t::make(io, endpoint_of(server), options);
    outcome_t outcome;
    connection->async_query(a_query(), outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return server.requests().size() == 1; }));
    connection->close();
    EXPECT_FALSE(outcome.done);
    // Aborted by the close: the reply wait (30 s) would end it with another error.
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
    EXPECT_FALSE(connection->is_open());
}

}  // namespace
