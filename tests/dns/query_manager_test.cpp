// The query manager against the tests' own name servers: the order in which servers are
// asked, what moves a question to the next one, TCP after truncation with its pool, a
// socket of its own per question, and stopping.
#include "dns/engine_support.hpp"
#include "support/fake_name_server.hpp"
#include "dns/wire.hpp"
#include "vl/dns/client/query_manager.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using action_t = fake_name_server_t::action_t;
using request_t = fake_name_server_t::request_t;
using vl::dns::client::ns_set_t;
using vl::dns::client::query_manager_t;

// The address is used only with NOERROR. Other codes give a reply without records, so their
// callers pass an empty string.
std::vector<action_t> answer_with(const request_t& request, vl::dns::rcode_t rcode, const std::string& address) {
    auto reply = reply_to(request.message, rcode);
    if (rcode == vl::dns::rcode_t::no_error) {
        add_a_record(reply, address);
    }
    return {{encode_message(reply)}};
}

// The order of the argument does not decide who is asked first, since the set sorts its servers by
// address and port. Tests choose the order through the loopback addresses they give their servers.
std::shared_ptr<ns_set_t> set_of(const std::vector<const fake_name_server_t*>& servers) {
    auto set = ns_set_t::make();
    for (const auto* server : servers) {
        set->add(server->address(), server->port());
    }
    return set;
}

// Needs an outcome with a query attached, so callers check for success first. Anything but exactly
// one answer gives "no answer", which matches no address a test expects.
std::string answered_address(const outcome_t& outcome) {
    const auto& answers = outcome.query->response.answers;
    return answers.size() == 1 ? rdata_text(answers[0]) : "no answer";
}

TEST(ns_set, order_and_duplicates) {
    auto set = ns_set_t::make();
    for (const char* address : {"10.0.0.2", "::1", "10.0.0.1", "fe80::1%2", "fe80::1", "10.0.0.10", "10.0.0.1"}) {
        set->add(boost::asio::ip::make_address(address), 53);
    }
    // The same address with another port is a server of its own, and the port decides between the
    // two: 52 before 53.
    set->add(boost::asio::ip::make_address("10.0.0.1"), 52);
    std::vector<std::string> order;
    for (const auto& server : set->servers()) {
        std::string text = server.address().to_string();
        // A scoped link-local address may be printed with the name of a network interface, which
        // differs between machines. Clearing the scope and appending its number gives the same
        // text everywhere.
        if (server.address().is_v6() && server.address().to_v6().scope_id() != 0) {
            auto bare = server.address().to_v6();
            bare.scope_id(0);
            text = bare.to_string() + "%" + std::to_string(server.address().to_v6().scope_id());
        }
        order.push_back(text + ":" + std::to_string(server.port()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:52", "10.0.0.1:53", "10.0.0.2:53", "10.0.0.10:53", "::1:53",
                                               "fe80::1:53", "fe80::1%2:53"}));
}

// Two servers, 127.0.0.2 asked first: what the first answers decides whether the second is
// asked and what the caller gets.
TEST(query_manager, server_policy) {
    struct case_t {
        const char* what;
        std::function<std::vector<action_t>(const request_t&)> first;
        boost::system::error_code expected;
        bool second_asked;
    };
    const auto no_error = vl::dns::make_error_code(vl::dns::rcode_t::no_error);
    // NOERROR, NXDOMAIN and REFUSED are taken as the server's word and end the search, the last
    // two as errors. SERVFAIL, no reply and an unreadable reply send the question on, and the
    // caller then sees only the second server's success.
    const std::vector<case_t> cases = {
        {"NOERROR", [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::no_error, "192.0.2.1"); },
         no_error, false},
        {"SERVFAIL", [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::server_failure, ""); }, no_error,
         true},
        {"NXDOMAIN", [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::name_error, ""); },
         vl::dns::make_error_code(vl::dns::rcode_t::name_error), false},
        {"REFUSED", [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::refused, ""); },
         vl::dns::make_error_code(vl::dns::rcode_t::refused), false},
        {"silence", [](const request_t&) { return std::vector<action_t>{}; }, no_error, true},
        {"a reply that does not decode",
         [](const request_t& r) {
             auto bytes = encode_message(reply_to(r.message));
             // One byte after a complete message is enough to make the reply count as undecodable.
             bytes.push_back(0);
             return std::vector<action_t>{{bytes}};
         },
         no_error, true},
    };
    for (const auto& c : cases) {
        // A fresh context, servers and manager for each case keep request counts and late replies
        // from reaching the next one. The context is declared first so that it is destroyed last,
        // after the objects that use it.
        boost::asio::io_context io;
        fake_name_server_t second(
            io, [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::no_error, "192.0.2.2"); },
            "127.0.0.3");
        fake_name_server_t first(io, c.first, "127.0.0.2");
        const auto manager = query_manager_t::make(io, quick_options());
        outcome_t outcome;
        // The second server is passed first to show that the address, not the order of adding,
        // decides who is asked first.
        manager->async_query(set_of({&second, &first}), a_query(), outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; })) << c.what;
        EXPECT_EQ(outcome.error, c.expected) << c.what;
        // Exactly one request also rules out a repeat to the same server, even when it stayed
        // silent.
        EXPECT_EQ(first.requests().size(), 1u) << c.what;
        EXPECT_EQ(second.requests().size(), c.second_asked ? 1u : 0u) << c.what;
        if (!outcome.error) {
            EXPECT_EQ(answered_address(outcome), c.second_asked ? "192.0.2.2" : "192.0.2.1") << c.what;
        }
    }
}

TEST(query_manager, last_server_outcome_and_families) {
    boost::asio::io_context io;
    fake_name_server_t failing(
        io, [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::server_failure, ""); }, "127.0.0.2");
    const auto manager = query_manager_t::make(io, quick_options());

    // The only server fails: its SERVFAIL is the outcome.
    outcome_t servfail;
    manager->async_query(set_of({&failing}), a_query(), servfail.handler());
    ASSERT_TRUE(run_until(io, [&] { return servfail.done; }));
    EXPECT_EQ(servfail.error, vl::dns::make_error_code(vl::dns::rcode_t::server_failure));

    // IPv6 is off by default: an IPv6 server alone fails with ENOPROTOOPT, after the call;
    // beside an IPv4 server it is skipped and the IPv4 server's outcome stands.
    auto v6_only = ns_set_t::make();
    v6_only->add(boost::asio::ip::make_address("::1"), 53);
    outcome_t no_protocol;
    // The failure is known without any traffic, yet the handler must not run inside the call. A
    // caller may still be setting up the state its handler uses.
    manager->async_query(v6_only, a_query(), no_protocol.handler());
    EXPECT_FALSE(no_protocol.done);
    ASSERT_TRUE(run_until(io, [&] { return no_protocol.done; }));
    EXPECT_EQ(no_protocol.error, system_code(ENOPROTOOPT));

    // IPv6 sorts after IPv4, so the skipped server is the last in the set. Its ENOPROTOOPT must
    // not replace the SERVFAIL already received.
    auto mixed = set_of({&failing});
    mixed->add(boost::asio::ip::make_address("::1"), 53);
    outcome_t skipped;
    manager->async_query(mixed, a_query(), skipped.handler());
    ASSERT_TRUE(run_until(io, [&] { return skipped.done; }));
    EXPECT_EQ(skipped.error, vl::dns::make_error_code(vl::dns::rcode_t::server_failure));
    // One request from the first question and one from the mixed set; the question for the IPv6
    // server alone did not reach this one.
    EXPECT_EQ(failing.requests().size(), 2u);

    // An empty set, or none, fails with EINVAL after the call.
    outcome_t empty, none;
    manager->async_query(ns_set_t::make(), a_query(), empty.handler());
    manager->async_query(nullptr, a_query(), none.handler());
    EXPECT_FALSE(empty.done || none.done);
    ASSERT_TRUE(run_until(io, [&] { return empty.done && none.done; }));
    EXPECT_EQ(empty.error, system_code(EINVAL));
    EXPECT_EQ(none.error, system_code(EINVAL));
}

TEST(query_manager, every_question_has_a_source_port_of_its_own) {
    boost::asio::io_context io;
    fake_name_server_t server(
        io, [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::no_error, "192.0.2.1"); });
    const auto manager = query_manager_t::make(io, quick_options());
    // The vector gets its full size before any handler is taken, so the outcomes do not move while
    // questions are pending.
    std::vector<outcome_t> outcomes(8);
    for (auto& outcome : outcomes) {
        manager->async_query(set_of({&server}), a_query(), outcome.handler());
    }
    // Checked before the context runs: each call opens its socket at once, and eight questions to
    // one server share none.
    EXPECT_EQ(manager->udp_sockets_open(), outcomes.size());
    ASSERT_TRUE(run_until(
        io, [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const outcome_t& o) { return o.done; }); }));
    // The set drops repeated ports, so its size equals the number of questions only if no two came
    // from the same port.
    std::set<std::uint16_t> ports;
    for (const auto& request : server.requests()) {
        ports.insert(request.from.port());
    }
    EXPECT_EQ(ports.size(), outcomes.size());
    EXPECT_EQ(manager->udp_sockets_open(), 0u);
}

// A server whose UDP replies are truncated and whose TCP replies are whole.
std::vector<action_t> truncating(const request_t& request) {
    // The two kinds of reply can be told apart by their content: two answers can only have come
    // over TCP, while the UDP reply has TC and no records.
    auto reply = reply_to(request.message);
    if (request.tcp) {
        add_a_record(reply, "192.0.2.1");
        add_a_record(reply, "192.0.2.2");
    } else {
        reply.flags |= vl::dns::flag::tc;
    }
    return {{encode_message(reply)}};
}

TEST(query_manager, truncated_replies_asked_again_over_tcp) {
    boost::asio::io_context io;
    fake_name_server_t server(io, truncating);
    auto options = quick_options();
    // The idle time is long enough for the connection of the first question to be still open when
    // the second one needs it.
    options.tcp_idle_lifetime = 60;
    const auto manager = query_manager_t::make(io, options);
    // The questions run one after the other. Asked together, the second might find no idle
    // connection to reuse.
    for (int i = 0; i < 2; ++i) {
        outcome_t outcome;
        manager->async_query(set_of({&server}), a_query(), outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.query->response.answers.size(), 2u);
        EXPECT_FALSE(outcome.query->response.flags & vl::dns::flag::tc);
    }
    EXPECT_EQ(server.connections_accepted(), 1u);  // the second question reused the connection
    EXPECT_EQ(manager->tcp_pool_size(false), 1u);

    // The change applies to a manager already in use. With the fallback off, the truncated reply
    // is handed over as a success even though an idle connection is waiting, and the caller has to
    // look at TC itself.
    options.tcp_fallback = false;
    manager->set_config(options);
    outcome_t truncated;
    manager->async_query(set_of({&server}), a_query(), truncated.handler());
    ASSERT_TRUE(run_until(io, [&] { return truncated.done; }));
    EXPECT_FALSE(truncated.error);
    EXPECT_TRUE(truncated.query->response.flags & vl::dns::flag::tc);
    EXPECT_TRUE(truncated.query->response.answers.empty());
}

TEST(query_manager, tcp_pool_holds_at_most_one_over_its_limit) {
    boost::asio::io_context io;
    std::vector<std::unique_ptr<fake_name_server_t>> servers;
    // A connection can be reused only for the server it leads to, so twelve servers make twelve
    // connections, one for each question.
    for (int i = 0; i < 12; ++i) {
        servers.push_back(std::make_unique<fake_name_server_t>(io, truncating));
    }
    auto options = quick_options();
    options.tcp_idle_lifetime = 60;
    const auto manager = query_manager_t::make(io, options);
    for (const auto& server : servers) {
        outcome_t outcome;
        manager->async_query(set_of({server.get()}), a_query(), outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
        EXPECT_FALSE(outcome.error);
    }
    // Twelve connections were opened and none had time to expire, so a count of 11 means that the
    // pool closed one to keep to its bound.
    EXPECT_EQ(manager->tcp_pool_size(false), 11u);
}

// Stopping fails every question at once instead of walking on to its next server.
TEST(query_manager, stop_fails_every_question_at_once) {
    boost::asio::io_context io;
    fake_name_server_t silent(
        io, [](const request_t&) { return std::vector<action_t>{}; }, "127.0.0.2");
    // The truncated UDP reply lures the question onto TCP, where nothing comes back. It is then
    // waiting on a connection when the manager stops, while the other question waits on a UDP
    // socket.
    fake_name_server_t tcp_silent(
        io,
        [](const request_t& r) {
            if (r.tcp) {
                return std::vector<action_t>{};
            }
            auto reply = reply_to(r.message);
            reply.flags |= vl::dns::flag::tc;
            return std::vector<action_t>{{encode_message(reply)}};
        },
        "127.0.0.2");
    fake_name_server_t next(
        io, [](const request_t& r) { return answer_with(r, vl::dns::rcode_t::no_error, "192.0.2.1"); }, "127.0.0.3");
    vl::dns::client::options_t slow;  // the default waits: 10 s and 30 s
    const auto manager = query_manager_t::make(io, slow);
    outcome_t over_udp, over_tcp;
    manager->async_query(set_of({&silent, &next}), a_query(), over_udp.handler());
    manager->async_query(set_of({&tcp_silent, &next}), a_query(), over_tcp.handler());
    // Two requests at the second server are the UDP one and its repeat over TCP. Waiting for them
    // makes sure that both questions are in the intended state before the stop.
    ASSERT_TRUE(run_until(io, [&] { return silent.requests().size() == 1 && tcp_silent.requests().size() == 2; }))
        << silent.requests().size() << " " << tcp_silent.requests().size() << " " << over_udp.done << over_tcp.done;
    const auto start = std::chrono::steady_clock::now();
    manager->stop();
    // Stopping only arranges the failures; the handlers run later, from the context, as they do
    // for other outcomes.
    EXPECT_FALSE(over_udp.done || over_tcp.done);
    ASSERT_TRUE(run_until(io, [&] { return over_udp.done && over_tcp.done; }));
    // At once, not at the first time-out (10 s), however slow the machine.
    EXPECT_LT(seconds_since(start, std::chrono::steady_clock::now()), 5.0);
    EXPECT_EQ(over_udp.error, boost::asio::error::operation_aborted);
    EXPECT_EQ(over_tcp.error, boost::asio::error::operation_aborted);
    // An aborted question must not be treated like a silent server, which would pass it on to
    // 127.0.0.3.
    EXPECT_TRUE(next.requests().empty());
    EXPECT_EQ(manager->udp_sockets_open(), 0u);
    EXPECT_EQ(manager->tcp_pool_size(false), 0u);

    outcome_t after;
    // A stopped manager still takes the call and still reports through the handler, but opens no
    // socket and sends nothing, even to a server that would answer.
    manager->async_query(set_of({&next}), a_query(), after.handler());
    EXPECT_EQ(manager->udp_sockets_open(), 0u);
    ASSERT_TRUE(run_until(io, [&] { return after.done; }));
    EXPECT_EQ(after.error, boost::asio::error::operation_aborted);
    EXPECT_TRUE(next.requests().empty());
}

}  // namespace
