// The SRV service resolver: ordering by priority and weight with a scripted randomizer, and
// whole requests against the tests' own name server.
#include "support/fake_name_server.hpp"
#include "tn/dns/service_resolver.hpp"
#include "support/log_capture.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <sstream>

namespace {

using tn::dns::service_resolver_t;
using action_t = fake_name_server_t::action_t;
using request_t = fake_name_server_t::request_t;

// Draws the scripted values in turn (0 once they run out) and notes each bound asked for.
struct scripted_t {
    std::deque<std::uint16_t> draws;
    std::vector<std::uint16_t> bounds;
    tn::dns::randomizer_t randomizer() {
        return [this](std::uint16_t bound) {
            bounds.push_back(bound);
            std::uint16_t value = 0;
            if (!draws.empty()) {
                value = draws.front();
                draws.pop_front();
            }
            return value;
        };
    }
};

std::string targets_of(const std::vector<service_resolver_t::result_t>& results) {
    std::string text;
    for (const auto& result : results) {
        text += (text.empty() ? "" : " ") + result.target;
    }
    return text;
}

TEST(order_by_weight, table) {
    struct case_t {
        const char* what;
        std::vector<std::uint16_t> weights;  // of records a, b, c, ... in answer order
        std::deque<std::uint16_t> draws;
        const char* expected;
        std::vector<std::uint16_t> bounds;
    };
    const std::vector<case_t> cases = {
        {"zero, zero, five: r = 0 takes the last zero weight", {0, 0, 5}, {0, 0, 0}, "b a c", {5, 5, 4}},
        {"zero, zero, five: r = 5 takes the weighted one", {0, 0, 5}, {5, 0, 0}, "c b a", {5, 0, 0}},
        {"all zero: reverse answer order", {0, 0, 0}, {}, "c b a", {0, 0, 0}},
        {"one and three: r = 1 takes the first", {1, 3}, {0}, "a b", {3, 2}},
        {"one and three: r = 2 takes the second", {1, 3}, {1}, "b a", {3, 0}},
        {"one and three: r = 4 takes the second", {1, 3}, {3}, "b a", {3, 0}},
        {"weights past 65535: every record once", {40000, 40000, 40000}, {65000, 7, 30000}, nullptr, {}},
    };
    for (const auto& c : cases) {
        std::vector<service_resolver_t::result_t> results;
        for (std::size_t i = 0; i < c.weights.size(); ++i) {
            results.push_back({std::string(1, static_cast<char>('a' + i)), {}});
        }
        scripted_t scripted{c.draws, {}};
        const auto ordered = tn::dns::order_by_weight(results, c.weights, scripted.randomizer());
        if (!c.expected) {
            std::string sorted = targets_of(ordered);
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, "  abc") << c.what;
            continue;
        }
        EXPECT_EQ(targets_of(ordered), c.expected) << c.what;
        EXPECT_EQ(scripted.bounds, c.bounds) << c.what;
    }
}

TEST(order_by_weight, minimal_standard_randomizer) {
    auto randomizer = tn::dns::make_randomizer();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(randomizer(0), 0);
    }
    auto copy = randomizer;
    std::vector<std::uint16_t> first, second;
    for (int i = 0; i < 20; ++i) {
        first.push_back(randomizer(1000));
        second.push_back(copy(1000));
        EXPECT_LE(first.back(), 1000);
    }
    EXPECT_EQ(first, second);
}

struct answer_t {
    int calls = 0;
    std::exception_ptr error;
    std::vector<service_resolver_t::result_t> results;
    service_resolver_t::callback_t callback() {
        return [this](std::exception_ptr e, const std::vector<service_resolver_t::result_t>& r) {
            ++calls;
            error = e;
            results = r;
        };
    }
    std::string text() const {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                return std::string("error: ") + e.what();
            }
        }
        std::string out;
        for (const auto& result : results) {
            std::ostringstream endpoint;
            endpoint << result.endpoint;
            out += (out.empty() ? "" : " ") + result.target + "=" + endpoint.str();
        }
        return out;
    }
};

struct resolver_fixture_t {
    boost::asio::io_context io;
    fake_zone_t zone;
    fake_name_server_t server{io, [this](const request_t& r) { return zone(r); }};
    service_resolver_t resolver{io, boost::none};

    resolver_fixture_t() {
        tn::dns::config_t config;
        config.name_servers.push_back(server.address());
        config.timeout = 1;
        resolver.set_config(config, server.port());
    }

    std::size_t questions_of(vl::dns::rtype_t type) const {
        return static_cast<std::size_t>(
            std::count_if(server.requests().begin(), server.requests().end(),
                          [type](const request_t& r) { return r.message.questions.at(0).rtype == type; }));
    }
};

const service_resolver_t::query_t service_x{"x", "tcp", "example.test"};

TEST(service_resolver, priorities_targets_and_addresses) {
    resolver_fixture_t f;
    f.zone.srv = {
        {"_x._tcp.example.test.", 20, 0, 6000, "late.example.test."},
        {"_X._TCP.Example.Test", 10, 0, 4000, "multi.example.test."},
        {"_x._tcp.example.test.", 10, 0, 5000, "MULTI.example.test"},
        {"_x._tcp.example.test.more.", 1, 0, 7000, "other.example.test."},  // another owner
    };
    f.zone.aaaa["multi.example.test."] = {"2001:db8::1", "2001:db8::2"};
    f.zone.a["multi.example.test."] = {"192.0.2.1"};
    f.zone.a["late.example.test."] = {"192.0.2.9"};
    f.zone.a["other.example.test."] = {"192.0.2.99"};
    answer_t answer;
    f.resolver.resolve(service_x, answer.callback());
    ASSERT_TRUE(run_until(f.io, [&] { return answer.calls == 1; }));
    // Both of priority 10 (weights 0: reverse answer order) before priority 20; the target of
    // two records expands at each with its own port; IPv6 before IPv4.
    EXPECT_EQ(answer.text(), "MULTI.example.test.=[2001:db8::1]:5000 MULTI.example.test.=[2001:db8::2]:5000 "
                             "MULTI.example.test.=192.0.2.1:5000 "
                             "multi.example.test.=[2001:db8::1]:4000 multi.example.test.=[2001:db8::2]:4000 "
                             "multi.example.test.=192.0.2.1:4000 late.example.test.=192.0.2.9:6000");
    // One SRV question; two address questions per distinct target.
    EXPECT_EQ(f.questions_of(vl::dns::rtype_t::srv), 1u);
    EXPECT_EQ(f.questions_of(vl::dns::rtype_t::a), 2u);
    EXPECT_EQ(f.questions_of(vl::dns::rtype_t::aaaa), 2u);
}

// Within one priority the resolver's own random choices follow the weights: over many requests
// each record comes first about as often as its share of the draws says. A draw is uniform over
// 0..100 (the sum of the weights): 0 picks the record of weight 0, 1..10 the one of weight 10,
// and so on. The bounds are five standard deviations wide.
TEST(service_resolver, weights_decide_how_often_a_record_comes_first) {
    resolver_fixture_t f;
    f.zone.srv = {
        {"_x._tcp.example.test.", 10, 10, 4001, "light.example.test."},
        {"_x._tcp.example.test.", 10, 0, 4002, "zero.example.test."},
        {"_x._tcp.example.test.", 10, 30, 4003, "middle.example.test."},
        {"_x._tcp.example.test.", 10, 60, 4004, "heavy.example.test."},
        {"_x._tcp.example.test.", 20, 100, 4005, "backup.example.test."},
    };
    for (const char* target : {"light", "zero", "middle", "heavy", "backup"}) {
        f.zone.a[std::string(target) + ".example.test."] = {"192.0.2.1"};
    }
    constexpr int requests = 400;
    std::map<std::string, int> first;
    for (int i = 0; i < requests; ++i) {
        answer_t answer;
        f.resolver.resolve(service_x, answer.callback());
        ASSERT_TRUE(run_until(f.io, [&] { return answer.calls == 1; }));
        ASSERT_EQ(answer.results.size(), 5u) << answer.text();
        EXPECT_EQ(answer.results.back().target, "backup.example.test.");
        ++first[answer.results.front().target];
    }
    const auto expect_share = [&](const std::string& target, double share) {
        const double mean = requests * share;
        const double bound = 5 * std::sqrt(requests * share * (1 - share));
        EXPECT_NEAR(first[target], mean, bound) << target;
    };
    expect_share("zero.example.test.", 1 / 101.0);
    expect_share("light.example.test.", 10 / 101.0);
    expect_share("middle.example.test.", 30 / 101.0);
    expect_share("heavy.example.test.", 60 / 101.0);
}

TEST(service_resolver, failing_address_question_is_logged_and_skipped) {
    resolver_fixture_t f;
    // The second target's label holds a line break, a blank and a backslash: the log line shows
    // them escaped.
    const std::string forged = "evil\r\n0 forged line\\.example.test.";
    f.zone.srv = {{"_x._tcp.example.test.", 10, 0, 4000, "node.example.test."},
                  {"_x._tcp.example.test.", 20, 0, 4000, "evil\r\n0 forged line\\.example.test."}};
    f.zone.aaaa["node.example.test."] = {"2001:db8::1"};
    f.zone.failing_aaaa.insert("node.example.test.");
    f.zone.failing_aaaa.insert(forged);
    f.zone.a["node.example.test."] = {"192.0.2.1"};
    log_capture_t log;
    answer_t answer;
    f.resolver.resolve(service_x, answer.callback());
    ASSERT_TRUE(run_until(f.io, [&] { return answer.calls == 1; }));
    EXPECT_EQ(answer.text(), "node.example.test.=192.0.2.1:4000");
    auto lines = log.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0 Cannot resolve evil\\013\\0100\\032forged\\032line\\092.example.test.: "
                         "Server Failure (ERR_SERVER_FAILURE, ServFail)",
                         "0 Cannot resolve node.example.test.: Server Failure (ERR_SERVER_FAILURE, ServFail)"}));
}

TEST(service_resolver, requests_joined_while_pending) {
    resolver_fixture_t f;
    f.zone.srv = {{"_x._tcp.example.test.", 10, 0, 4000, "node.example.test."}};
    f.zone.a["node.example.test."] = {"192.0.2.1"};
    answer_t first, second, other_case, again;
    std::vector<int> order;
    f.resolver.resolve(service_x, [&](std::exception_ptr e, const std::vector<service_resolver_t::result_t>& r) {
        order.push_back(1);
        first.callback()(e, r);
        // Resolving again from the callback starts a new request.
        f.resolver.resolve(service_x, again.callback());
    });
    f.resolver.resolve(service_x, [&](std::exception_ptr e, const std::vector<service_resolver_t::result_t>& r) {
        order.push_back(2);
        second.callback()(e, r);
    });
    f.resolver.resolve({"X", "tcp", "example.test"}, other_case.callback());
    EXPECT_EQ(first.calls + second.calls + other_case.calls, 0);
    ASSERT_TRUE(run_until(f.io, [&] { return again.calls == 1 && other_case.calls == 1; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first.text(), "node.example.test.=192.0.2.1:4000");
    EXPECT_EQ(second.text(), first.text());
    EXPECT_EQ(again.text(), first.text());
    EXPECT_EQ(f.questions_of(vl::dns::rtype_t::srv), 3u);  // joined, other case, again
}

TEST(service_resolver, failures_and_empty_answers) {
    struct case_t {
        const char* what;
        vl::dns::rcode_t rcode;
        bool with_record;
        const char* expected;
    };
    const std::vector<case_t> cases = {
        {"NXDOMAIN", vl::dns::rcode_t::name_error, false,
         "error: Non-Existent Domain (ERR_NOT_EXIST, NXDomain) [vl::dns::rcode_t:3]"},
        {"no record", vl::dns::rcode_t::no_error, false, ""},
        {"a target without addresses", vl::dns::rcode_t::no_error, true, ""},
    };
    for (const auto& c : cases) {
        resolver_fixture_t f;
        f.zone.srv_rcode = c.rcode;
        if (c.with_record) {
            f.zone.srv = {{"_x._tcp.example.test.", 10, 0, 4000, "nowhere.example.test."}};
        }
        answer_t answer;
        f.resolver.resolve(service_x, answer.callback());
        ASSERT_TRUE(run_until(f.io, [&] { return answer.calls == 1; })) << c.what;
        EXPECT_EQ(answer.text(), c.expected) << c.what;
    }

    // Only an IPv6 name server: ENOPROTOOPT, from the event loop.
    boost::asio::io_context io;
    tn::dns::config_t config;
    config.name_servers.push_back(boost::asio::ip::make_address("::1"));
    service_resolver_t resolver(io, config);
    answer_t answer;
    resolver.resolve(service_x, answer.callback());
    EXPECT_EQ(answer.calls, 0);
    ASSERT_TRUE(run_until(io, [&] { return answer.calls == 1; }));
    ASSERT_TRUE(answer.error);
    try {
        std::rethrow_exception(answer.error);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::system::error_code(ENOPROTOOPT, boost::system::system_category()));
    }
}

TEST(service_resolver, destroyed_while_pending_calls_nothing) {
    boost::asio::io_context io;
    fake_name_server_t silent(io, [](const request_t&) { return std::vector<action_t>{}; });
    answer_t answer;
    {
        service_resolver_t resolver(io, boost::none);
        tn::dns::config_t config;
        config.name_servers.push_back(silent.address());
        resolver.set_config(config, silent.port());
        resolver.resolve(service_x, answer.callback());
        ASSERT_TRUE(run_until(io, [&] { return silent.requests().size() == 1; }));
    }
    run_for(io, std::chrono::milliseconds(200));
    EXPECT_EQ(answer.calls, 0);
}

// resolv.conf's numbers are held within the C library's bounds: attempts 1 to 5, time-out
// 1 to 30 s (the upper time-out bound would make a test of half a minute and is left out).
TEST(service_resolver, configuration_numbers_are_clamped) {
    struct row_t {
        const char* what;
        std::uint32_t attempts;
        std::uint32_t timeout;
        std::size_t sendings;
        double seconds;
    };
    const row_t rows[] = {
        {"zeros: one resend a second later", 0, 0, 2, 2.0},
        {"huge attempts: five resends", 4000000000u, 1, 6, 6.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        boost::asio::io_context io;
        fake_name_server_t silent(io, [](const request_t&) { return std::vector<action_t>{}; });
        service_resolver_t resolver(io, boost::none);
        tn::dns::config_t config;
        config.name_servers.push_back(silent.address());
        config.attempts = row.attempts;
        config.timeout = row.timeout;
        resolver.set_config(config, silent.port());
        answer_t answer;
        const auto start = std::chrono::steady_clock::now();
        resolver.resolve(service_x, answer.callback());
        ASSERT_TRUE(run_until(io, [&] { return answer.calls == 1; }));
        EXPECT_EQ(silent.requests().size(), row.sendings);
        EXPECT_NEAR(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), row.seconds, 0.6);
    }
}

// A configuration sets only what it names; the rest returns to the defaults.
TEST(service_resolver, configuration_resets_to_the_defaults) {
    boost::asio::io_context io;
    fake_name_server_t silent(io, [](const request_t&) { return std::vector<action_t>{}; });
    service_resolver_t resolver(io, boost::none);
    tn::dns::config_t first;
    first.name_servers.push_back(silent.address());
    first.attempts = 5;
    resolver.set_config(first, silent.port());
    tn::dns::config_t second;
    second.name_servers.push_back(silent.address());
    second.timeout = 1;
    resolver.set_config(second, silent.port());
    answer_t answer;
    const auto start = std::chrono::steady_clock::now();
    resolver.resolve(service_x, answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.calls == 1; }));
    // The default resend limit 3: four sendings a second apart.
    EXPECT_EQ(silent.requests().size(), 4u);
    EXPECT_NEAR(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 4.0, 0.6);
}

}  // namespace
