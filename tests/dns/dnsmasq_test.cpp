// The query engine against dnsmasq on a loopback port.
#include "support/dnsmasq.hpp"
#include "dns/engine_support.hpp"
#include "support/fake_name_server.hpp"
#include "dns/wire.hpp"
#include "vl/dns/client/query_manager.hpp"

#include <gtest/gtest.h>

namespace {

using vl::dns::client::query_manager_t;
using vl::dns::client::query_t;

std::shared_ptr<query_t> question(const std::string& name, vl::dns::rtype_t type) {
    return query_t::make(name, type, vl::dns::rclass_t::in, 0x10);
}

std::vector<std::string> answer_texts(const query_t& query) {
    std::vector<std::string> texts;
    for (const auto& record : query.response.answers) {
        texts.push_back(record.name + " " + rdata_text(record));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(dnsmasq, answers_through_the_query_manager) {
    dnsmasq_t server(example_records());
    boost::asio::io_context io;
    auto servers = vl::dns::client::ns_set_t::make();
    servers->add(server.address(), server.port());
    auto options = quick_options();
    options.tcp_idle_lifetime = 60;
    const auto manager = query_manager_t::make(io, options);

    struct case_t {
        std::string name;
        vl::dns::rtype_t type;
        boost::system::error_code expected;
        std::vector<std::string> answers;
    };
    const auto no_error = vl::dns::make_error_code(vl::dns::rcode_t::no_error);
    // clang-format off
    const std::vector<case_t> cases = {
        {"_x._tcp.example.test", vl::dns::rtype_t::srv, no_error,
         {"_x._tcp.example.test. 10 60 4000 node1.example.test.", "_x._tcp.example.test. 20 40 4001 node2.example.test."}},
        {"node2.example.test", vl::dns::rtype_t::a, no_error, {"node2.example.test. 127.0.0.3"}},
        {"NODE2.example.test.", vl::dns::rtype_t::aaaa, no_error, {"NODE2.example.test. ::1"}},
        {"txt.example.test", vl::dns::rtype_t::txt, no_error, {"txt.example.test. \"v=1\""}},
        {"missing.example.test", vl::dns::rtype_t::a, vl::dns::make_error_code(vl::dns::rcode_t::name_error), {}},
        {"elsewhere.invalid", vl::dns::rtype_t::a, vl::dns::make_error_code(vl::dns::rcode_t::refused), {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        outcome_t outcome;
        manager->async_query(servers, question(c.name, c.type), outcome.handler());
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; })) << c.name;
        EXPECT_EQ(outcome.error, c.expected) << c.name;
        EXPECT_EQ(answer_texts(*outcome.query), c.answers) << c.name;
    }

    // Too many records for 512 bytes: all 30 over TCP, on one connection for two questions.
    for (int i = 0; i < 2; ++i) {
        outcome_t big;
        manager->async_query(servers, question("_x._tcp.big.test", vl::dns::rtype_t::srv), big.handler());
        ASSERT_TRUE(run_until(io, [&] { return big.done; }));
        EXPECT_FALSE(big.error);
        EXPECT_EQ(big.query->response.answers.size(), 30u);
    }
    EXPECT_EQ(manager->tcp_pool_size(false), 1u);

    // Without the fallback the truncated answer is the result.
    options.tcp_fallback = false;
    manager->set_config(options);
    outcome_t truncated;
    manager->async_query(servers, question("_x._tcp.big.test", vl::dns::rtype_t::srv), truncated.handler());
    ASSERT_TRUE(run_until(io, [&] { return truncated.done; }));
    EXPECT_FALSE(truncated.error);
    EXPECT_TRUE(truncated.query->response.flags & vl::dns::flag::tc);
    EXPECT_LT(truncated.query->response.answers.size(), 30u);
}

TEST(dnsmasq, many_questions_at_once) {
    dnsmasq_t server(example_records());
    boost::asio::io_context io;
    auto servers = vl::dns::client::ns_set_t::make();
    servers->add(server.address(), server.port());
    const auto manager = query_manager_t::make(io, quick_options());
    std::vector<outcome_t> outcomes(64);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const bool big = i % 8 == 0;
        manager->async_query(servers,
                             question(big ? "_x._tcp.big.test" : "_x._tcp.example.test", vl::dns::rtype_t::srv),
                             outcomes[i].handler());
    }
    ASSERT_TRUE(run_until(
        io, [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const outcome_t& o) { return o.done; }); }));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_FALSE(outcomes[i].error) << i;
        EXPECT_EQ(outcomes[i].query->response.answers.size(), i % 8 == 0 ? 30u : 2u) << i;
    }
}

}  // namespace
