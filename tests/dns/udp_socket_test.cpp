// One UDP socket against the tests' own name server: replies matched by id, sender and
// question, resends after time-outs, and the datagrams that must be dropped.
#include "dns/engine_support.hpp"
#include "support/fake_name_server.hpp"
#include "dns/wire.hpp"
#include "vl/dns/client/timer.hpp"
#include "vl/dns/client/udp_socket.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

using action_t = fake_name_server_t::action_t;
using vl::dns::client::udp_socket_t;

boost::asio::ip::udp::endpoint endpoint_of(const fake_name_server_t& server) {
    return {server.address(), server.port()};
}

vl::dns::bytes_t answer(const vl::dns::message_t& request, const std::string& address) {
    auto reply = reply_to(request);
    add_a_record(reply, address);
    return encode_message(reply);
}

std::string answered_address(const outcome_t& outcome) {
    const auto& answers = outcome.query->response.answers;
    if (answers.size() != 1) {
        return "no answer";
    }
    return rdata_text(answers[0]);
}

TEST(udp_socket, replies_in_the_other_order_reach_their_queries) {
    boost::asio::io_context io;
    std::vector<vl::dns::message_t> held;
    fake_name_server_t server(io, [&](const fake_name_server_t::request_t& request) {
        held.push_back(request.message);
        if (held.size() < 2) {
            return std::vector<action_t>{};
        }
        return std::vector<action_t>{{answer(held[1], "192.0.2.2")}, {answer(held[0], "192.0.2.1")}};
    });
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), quick_options());
    outcome_t first, second;
    socket->async_query(endpoint_of(server), a_query("first.test"), 0, first.handler());
    socket->async_query(endpoint_of(server), a_query("second.test"), 0, second.handler());
    ASSERT_TRUE(run_until(io, [&] { return first.done && second.done; }));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(answered_address(first), "192.0.2.1");
    EXPECT_EQ(answered_address(second), "192.0.2.2");
    EXPECT_EQ(server.requests().at(0).message.questions.at(0).name, "first.test.");
    EXPECT_EQ(socket->pending_count(), 0u);
}

TEST(udp_socket, silent_server_gets_every_resend_then_time_out) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [](const fake_name_server_t::request_t&) { return std::vector<action_t>{}; });
    auto options = quick_options();
    options.resend_limit = 2;
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), options);
    outcome_t outcome;
    const auto start = std::chrono::steady_clock::now();
    socket->async_query(endpoint_of(server), a_query(), 0, outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, system_code(ETIMEDOUT));
    EXPECT_NEAR(seconds_since(start, outcome.at), 3.0, 0.5);
    ASSERT_EQ(server.requests().size(), 3u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.message.id, server.requests()[0].message.id);
        EXPECT_EQ(request.from, server.requests()[0].from);
    }
    // Nothing more arrives later.
    run_for(io, std::chrono::milliseconds(300));
    EXPECT_EQ(outcome.calls, 1);
}

// Every datagram that is not the reply is dropped, and the reply after them still completes
// the query.
TEST(udp_socket, foreign_datagrams_are_dropped) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [&](const fake_name_server_t::request_t& request) {
        auto wrong_id = reply_to(request.message);
        wrong_id.id = static_cast<std::uint16_t>(wrong_id.id + 1);
        auto other_question = reply_to(request.message);
        other_question.questions[0].name = "elsewhere.test.";
        auto other_type = reply_to(request.message);
        other_type.questions[0].rtype = vl::dns::rtype_t::aaaa;
        auto no_question = reply_to(request.message);
        no_question.questions.clear();
        const auto right = answer(request.message, "192.0.2.7");
        return std::vector<action_t>{
            {encode_message(wrong_id)},
            {right, std::chrono::milliseconds(0), true},  // the right reply from another port
            {{0x12}},                                     // one byte
            {encode_message(other_question)},
            {encode_message(other_type)},
            {encode_message(no_question)},
            {right, std::chrono::milliseconds(50)},
            {right, std::chrono::milliseconds(100)},  // after the query completed
        };
    });
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), quick_options());
    outcome_t outcome;
    socket->async_query(endpoint_of(server), a_query(), 0, outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(answered_address(outcome), "192.0.2.7");
    EXPECT_EQ(outcome.query->response.questions.at(0).name, "host.example.test.");
    // The late copy is dropped while the socket waits for another query.
    outcome_t later;
    socket->async_query(endpoint_of(server), a_query("later.test"), 0, later.handler());
    ASSERT_TRUE(run_until(io, [&] { return later.done; }));
    EXPECT_FALSE(later.error);
    EXPECT_EQ(outcome.calls, 1);
}

TEST(udp_socket, a_reply_after_a_resend_completes_the_query) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [&](const fake_name_server_t::request_t& request) {
        if (server.requests().size() > 1) {
            return std::vector<action_t>{};
        }
        // Late for the first sending, in time for the second.
        return std::vector<action_t>{{answer(request.message, "192.0.2.9"), std::chrono::milliseconds(1300)}};
    });
    auto options = quick_options();
    options.resend_limit = 1;
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), options);
    outcome_t outcome;
    socket->async_query(endpoint_of(server), a_query(), 0, outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(answered_address(outcome), "192.0.2.9");
}

TEST(udp_socket, malformed_and_oversized_replies) {
    struct case_t {
        const char* what;
        std::function<vl::dns::bytes_t(const vl::dns::message_t&)> reply;
        bool succeeds;
    };
    const std::vector<case_t> cases = {
        {"three bytes of garbage after the reply",
         [](const vl::dns::message_t& request) {
             auto bytes = answer(request, "192.0.2.1");
             bytes.insert(bytes.end(), {1, 2, 3});
             return bytes;
         },
         false},
        {"a record cut short",
         [](const vl::dns::message_t& request) {
             auto bytes = answer(request, "192.0.2.1");
             bytes.resize(bytes.size() - 1);
             return bytes;
         },
         false},
        {"a datagram over 16384 bytes whose first 16384 are the reply",
         [](const vl::dns::message_t& request) {
             auto reply = reply_to(request);
             auto txt = std::make_shared<vl::dns::txt_rrdata_t>();
             const std::size_t header_and_question =
                 12 + request.questions[0].name.size() + 1 + 4;  // name with its dot
             const std::size_t record_overhead = 2 + 10;         // owner pointer, fields
             std::size_t data = 16384 - header_and_question - record_overhead;
             while (data > 0) {
                 const std::size_t piece = std::min<std::size_t>(data - 1, 255);
                 txt->strings.push_back(std::string(piece, 't'));
                 data -= piece + 1;
             }
             reply.answers.push_back({request.questions[0].name, vl::dns::rtype_t::txt, vl::dns::rclass_t::in, 0, txt});
             vl::dns::dname_cache_t cache;
             vl::dns::bytes_t bytes(20000);
             vl::dns::encoder_t encoder(bytes);
             reply.encode(encoder, &cache);
             bytes.resize(encoder.offset());
             EXPECT_EQ(bytes.size(), 16384u);
             bytes.resize(17000, 0xee);
             return bytes;
         },
         true},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        fake_name_server_t server(io, [&](const fake_name_server_t::request_t& request) {
            return std::vector<action_t>{{c.reply(request.message)}};
        });
        const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), quick_options());
        outcome_t outcome;
        socket->async_query(endpoint_of(server), a_query(), 0, outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; })) << c.what;
        if (c.succeeds) {
            EXPECT_FALSE(outcome.error) << c.what;
        } else {
            EXPECT_EQ(outcome.error, vl::dns::make_error_code(vl::dns::rcode_t::format_error)) << c.what;
        }
    }
}

TEST(udp_socket, an_id_in_use_is_drawn_again) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [](const fake_name_server_t::request_t& request) {
        return std::vector<action_t>{{answer(request.message, "192.0.2.3"), std::chrono::milliseconds(50)}};
    });
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), quick_options());
    auto first_query = a_query("one.test");
    auto second_query = a_query("two.test");
    second_query->request.id = first_query->request.id;
    outcome_t first, second;
    socket->async_query(endpoint_of(server), first_query, 0, first.handler());
    socket->async_query(endpoint_of(server), second_query, 0, second.handler());
    EXPECT_NE(first_query->request.id, second_query->request.id);
    ASSERT_TRUE(run_until(io, [&] { return first.done && second.done; }));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.query->response.questions.at(0).name, "two.test.");
}

TEST(udp_socket, a_name_that_cannot_be_written_fails_after_the_call) {
    boost::asio::io_context io;
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), quick_options());
    outcome_t outcome;
    socket->async_query({boost::asio::ip::make_address("127.0.0.1"), 9}, a_query("bad..name"), 0, outcome.handler());
    EXPECT_FALSE(outcome.done);
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, vl::dns::make_error_code(vl::dns::rcode_t::format_error));
}

TEST(udp_socket, close_fails_the_pending_question) {
    boost::asio::io_context io;
    fake_name_server_t server(io, [](const fake_name_server_t::request_t&) { return std::vector<action_t>{}; });
    auto options = quick_options();
    options.udp_reply_wait = 30;
    const auto socket = udp_socket_t::make(io, boost::asio::ip::udp::v4(), options);
    outcome_t outcome;
    socket->async_query(endpoint_of(server), a_query(), 0, outcome.handler());
    ASSERT_TRUE(run_until(io, [&] { return server.requests().size() == 1; }));
    socket->close();
    // Aborted by the close: the reply wait (30 s) would end it with another error.
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
}

// A wait cancelled after it expired but before its expiry ran does nothing.
TEST(dns_timer, cancel_after_expiry_runs_nothing) {
    boost::asio::io_context io;
    bool expired = false;
    const auto timer = vl::dns::client::timer_t::start(io, 0, [&] { expired = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer->cancel();
    io.run();
    EXPECT_FALSE(expired);

    const auto running = vl::dns::client::timer_t::start(io, 0, [&] { expired = true; });
    io.restart();
    io.run();
    EXPECT_TRUE(expired);
}

}  // namespace
