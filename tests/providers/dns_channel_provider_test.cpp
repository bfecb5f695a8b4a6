// The DNS channel provider against dnsmasq on a loopback port and nodes on loopback: the
// domains it looks in, the endpoints it tries in turn, the failures and their texts, and a
// provider that goes away while its lookups are under way.

#include "provider_support.hpp"

#include "support/dnsmasq.hpp"
#include "support/fake_name_server.hpp"
#include "support/loop_escape.hpp"

#include "tn/channel/dns_channel_provider.hpp"
#include "tn/dns/service_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

using namespace provider_test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using tn::channel::dns_channel_provider_t;

// The version the client asks for in all these tests. One test serves 3.0 instead to have the
// channel refused.
const tn::channel::channel_descriptor_t echo_2_0 = echo_descriptor(2, 0);
const auto debug = tn::util::log_level_t::debug;

// Writes a dnsmasq option for an SRV record of service x. For domain b.example.test, target
// first.example.test, port 4000 and priority 10 it gives
// "--srv-host=_x._tcp.b.example.test,first.example.test,4000,10,10". The last number is the
// weight, the same for every record, so the order rests on the priority, where the lower one comes
// first.
std::string srv(const std::string& domain, const std::string& target, unsigned short port, int priority) {
    return "--srv-host=_x._tcp." + domain + "," + target + "," + std::to_string(port) + "," + std::to_string(priority) +
           ",10";
}

// The form in which an IPv4 endpoint appears in log lines and error texts.
std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// The client node, a resolver asking the name server (dnsmasq or the tests' own), and the
// provider of service x.
struct client_t {
    // Any server type with address() and port() will do, so dnsmasq and the scripted server share
    // one constructor.
    template <typename name_server_t>
    client_t(
        boost::asio::io_context& io, const name_server_t& server, std::vector<std::string> domains,
        dns_channel_provider_t::endpoint_filter_t filter = [](const tcp::endpoint&) { return true; })
        : node(io, 7), resolver(io, boost::none) {
        // The resolver is built without a configuration and gets its name server here, together
        // with the port the test server listens on. This comes before the provider is made, so no
        // lookup can start earlier.
        tn::dns::config_t config;
        config.name_servers.push_back(server.address());
        resolver.set_config(config, server.port());
        provider = std::make_unique<dns_channel_provider_t>(io, resolver, node.connector, node.store, echo_2_0, "x",
                                                            std::move(domains), std::move(filter));
    }

    // The provider is declared last and so destroyed first, before the resolver and the node's
    // connector and store that it was given.
    client_node_t node;
    tn::dns::service_resolver_t resolver;
    std::unique_ptr<dns_channel_provider_t> provider;
};

TEST(dns_provider, looks_in_each_domain_once_and_opens_the_channel_on_the_first_endpoint_that_takes_it) {
    log_capture_t log;
    boost::asio::io_context io;
    serving_node_t uplink(io, 5, "127.0.0.1", "uplink", echo_2_0);
    const unsigned short refused = closed_port(io, "127.0.0.1");
    // The record with priority 10 leads to the closed port and the one with 20 to the live node.
    // The channel can open only if the provider goes on after the refusal.
    const dnsmasq_t server({srv("b.example.test", "first.example.test", refused, 10),
                            srv("b.example.test", "second.example.test", uplink.endpoint().port(), 20),
                            "--host-record=first.example.test,127.0.0.1",
                            "--host-record=second.example.test,127.0.0.1"});
    // a.example.test has no such service; nowhere.invalid is no zone the server answers.
    client_t client(io, server, {"b.example.test", "nowhere.invalid", "a.example.test", "b.example.test"});

    answer_t answer;
    client.provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
    ASSERT_EQ(answer.text(), "success") << log.dump();
    EXPECT_EQ(round_trip(io, answer.stream, "hello"), "uplink:hello");
    EXPECT_EQ(answer.calls, 1);

    const std::string prefix = "DNS channel provider: ";
    // Target names are logged with their trailing dot, and the target with priority 10 comes
    // before the one with 20.
    EXPECT_EQ(log.count(debug, prefix + "resolved service x in domain b.example.test: first.example.test. (" +
                                   loopback(refused) + "), second.example.test. (" +
                                   loopback(uplink.endpoint().port()) + ")"),
              1)
        << log.dump();
    EXPECT_EQ(log.count(debug, prefix + "cannot resolve service x in domain nowhere.invalid: "), 1) << log.dump();
    EXPECT_EQ(log.count(prefix + "resolved service x in domain b.example.test"), 1) << "duplicates looked up once";
    // The text starts after the verb, so the line is counted whether the lookup is reported as
    // resolved or as failed. What matters is that this domain was looked up once.
    EXPECT_EQ(log.count("service x in domain a.example.test: "), 1) << log.dump();
    EXPECT_EQ(log.count(debug, prefix + "cannot connect to " + loopback(refused) + ": Connection refused"), 1)
        << log.dump();
    // The refused endpoint must not be reported as connected, so the one line belongs to the live
    // node.
    EXPECT_EQ(log.count(debug, prefix + "connected to "), 1) << log.dump();
}

TEST(dns_provider, tries_the_endpoints_of_the_domain_that_answered_first_first) {
    log_capture_t log;
    boost::asio::io_context io;
    // Both nodes share an address and differ by port. The name each puts in front of its echo
    // tells which one took the channel.
    serving_node_t node_a(io, 5, "127.0.0.1", "a", echo_2_0);
    serving_node_t node_b(io, 6, "127.0.0.1", "b", echo_2_0);
    fake_zone_t zone;
    zone.srv = {{"_x._tcp.a.test.", 10, 0, node_a.endpoint().port(), "node.a.test."},
                {"_x._tcp.b.test.", 10, 0, node_b.endpoint().port(), "node.b.test."}};
    zone.a = {{"node.a.test.", {"127.0.0.1"}}, {"node.b.test.", {"127.0.0.1"}}};
    zone.srv_delay["_x._tcp.a.test."] = 300ms;  // a comes first in the sorted domains, and answers last
    // The handler refers to the zone instead of copying it, so the zone is declared first and
    // outlives the server.
    fake_name_server_t server(io, [&zone](const fake_name_server_t::request_t& r) { return zone(r); });
    client_t client(io, server, {"a.test", "b.test"});

    answer_t answer;
    client.provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
    ASSERT_EQ(answer.text(), "success") << log.dump();
    EXPECT_EQ(round_trip(io, answer.stream, "hello"), "b:hello");
    // Node a was usable too, but node b took the channel first, so no link to a was ever made.
    EXPECT_EQ(node_a.link_count(), 0U);

    // One copy of the lines is kept, because the iterators found in it are compared with each
    // other and must belong to the same vector.
    const auto lines = log.texts(debug);
    const auto resolved = [&](const std::string& domain) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("DNS channel provider: resolved service x in domain " + domain + ": ");
        });
    };
    // The slow domain has to be in the log as well. Otherwise the comparison below would pass with
    // the end iterator, and the order would prove nothing.
    ASSERT_NE(resolved("a.test"), lines.end()) << log.dump();
    // The iterators compare as positions, so a smaller one is an earlier log line: b was resolved
    // before a.
    EXPECT_LT(resolved("b.test"), resolved("a.test")) << log.dump();
}

// A target name from DNS whose label holds a line break, a blank and a backslash is logged
// escaped, and the channel still opens on its address.
TEST(dns_provider, target_names_are_escaped_in_its_log_lines) {
    log_capture_t log;
    boost::asio::io_context io;
    serving_node_t node(io, 5, "127.0.0.1", "node", echo_2_0);
    // After the line break comes a 0 and a blank, the way a captured log line begins, so unescaped
    // output would look like an entry of its own.
    const std::string forged = "evil\r\n0 forged line\\.a.test.";
    fake_zone_t zone;
    zone.srv = {{"_x._tcp.a.test.", 10, 0, node.endpoint().port(), forged}};
    zone.a = {{forged, {"127.0.0.1"}}};
    fake_name_server_t server(io, [&zone](const fake_name_server_t::request_t& r) { return zone(r); });
    client_t client(io, server, {"a.test"});

    answer_t answer;
    client.provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
    ASSERT_EQ(answer.text(), "success") << log.dump();
    // Special characters turn into a backslash and three decimal digits: 013 for the carriage
    // return, 010 for the line feed, 032 for the blank and 092 for the backslash. In "\0100" the
    // last 0 is therefore the plain character that followed the line feed.
    EXPECT_EQ(log.count(debug, "DNS channel provider: resolved service x in domain a.test: "
                               "evil\\013\\0100\\032forged\\032line\\092.a.test. (" +
                                   loopback(node.endpoint().port()) + ")"),
              1)
        << log.dump();
    // Looks at each debug line, since the name could appear in others than the one counted above.
    for (const auto& line : log.texts(debug)) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

// Requests in which no domain yields a usable endpoint.
struct not_found_case_t {
    const char* name;
    std::vector<std::string> domains;
    dns_channel_provider_t::endpoint_filter_t filter;
    // The full error text. Domains are sorted and repeated ones dropped, so b, a, b is reported as
    // "a.example.test, b.example.test", and an empty list leaves two blanks between the braces.
    std::string text;
    // The target has an IPv4 and an IPv6 address, so one lookup yields two endpoints and a filter
    // that rejects all of them gives 2.
    int excluded_lines;
    // An endpoint on which the filter throws is logged here and also counted as excluded, which is
    // why that case expects 2 of both.
    int filter_failed_lines;  // "endpoint filter failed on <endpoint>: <what it threw>"
};

TEST(dns_provider, reports_a_service_not_found_with_the_sorted_domains) {
    const auto none = [](const tcp::endpoint&) { return false; };
    // The return type is spelled out because the body only throws, and without it the lambda would
    // return void and not fit the filter type.
    const auto throwing = [](const tcp::endpoint&) -> bool { throw std::runtime_error("no interfaces"); };
    const auto all = [](const tcp::endpoint&) { return true; };
    // clang-format off
    const not_found_case_t cases[] = {
        {"no domain", {}, all, "Cannot find service x in domains {  }", 0, 0},
        {"every endpoint excluded", {"b.example.test", "a.example.test", "b.example.test"}, none,
         "Cannot find service x in domains { a.example.test, b.example.test }", 2, 0},
        {"a filter that fails excludes", {"b.example.test"}, throwing,
         "Cannot find service x in domains { b.example.test }", 2, 2},
        {"no records", {"a.example.test", "nowhere.invalid"}, all,
         "Cannot find service x in domains { a.example.test, nowhere.invalid }", 0, 0},
    };
    // clang-format on
    for (const not_found_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_t log;
        boost::asio::io_context io;
        // Port 4000 is never connected to: in each case the endpoints are excluded or there are
        // none. The link count at the end confirms it.
        const dnsmasq_t server(
            {srv("b.example.test", "node.example.test", 4000, 10), "--host-record=node.example.test,127.0.0.1,::1"});
        client_t client(io, server, c.domains, c.filter);

        answer_t answer;
        client.provider->get_channel(answer.callback());
        // With no domain there is nothing to wait for, so the callback runs inside get_channel.
        // Callers have to be ready for that.
        if (c.domains.empty()) {
            EXPECT_TRUE(answer.called) << "answered before the call returns";
            EXPECT_EQ(log.count("DNS channel provider: "), 0) << "no lookup";
        }
        // Thrown out of the loop, the filter's failure would end the daemon.
        ASSERT_EQ(escaped_from_loop([&] { ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump(); }),
                  "")
            << "the filter's failure left the event loop";
        EXPECT_EQ(answer.text(), c.text);
        // A service that is not found carries no error code, unlike the connection and channel
        // failures in the next test.
        EXPECT_EQ(answer.code(), std::nullopt);
        EXPECT_EQ(answer.stream, nullptr);
        EXPECT_EQ(log.count(debug, "DNS channel provider: ignoring excluded endpoint "), c.excluded_lines)
            << log.dump();
        if (c.excluded_lines != 0) {
            EXPECT_EQ(log.count(debug, "DNS channel provider: ignoring excluded endpoint [::1]:4000"), 1);
            EXPECT_EQ(log.count(debug, "DNS channel provider: ignoring excluded endpoint 127.0.0.1:4000"), 1);
        }
        EXPECT_EQ(log.count(debug, "DNS channel provider: endpoint filter failed on "), c.filter_failed_lines)
            << log.dump();
        if (c.filter_failed_lines != 0) {
            EXPECT_EQ(log.count(debug, "DNS channel provider: endpoint filter failed on [::1]:4000: no interfaces"), 1);
            EXPECT_EQ(log.count(debug, "DNS channel provider: endpoint filter failed on 127.0.0.1:4000: no interfaces"),
                      1);
        }
        EXPECT_EQ(client.node.link_count(), 0U);
        // The loop runs on for a while, so that a second call of the callback would be noticed.
        run_for(io, 50ms);
        EXPECT_EQ(answer.calls, 1);
    }
}

TEST(dns_provider, reports_the_last_candidates_failure_with_its_endpoint) {
    log_capture_t log;
    boost::asio::io_context io;
    serving_node_t newer(io, 5, "127.0.0.1", "newer", echo_descriptor(3, 0));
    const unsigned short refused = closed_port(io, "127.0.0.1");
    // Each domain leads to a single endpoint, so its failure is also the last one and becomes the
    // result of the request.
    const dnsmasq_t server({srv("refused.example.test", "node.example.test", refused, 10),
                            srv("newer.example.test", "node.example.test", newer.endpoint().port(), 10),
                            "--host-record=node.example.test,127.0.0.1"});
    // One case fails while connecting and the other after connecting, when versions 3.0 and 2.0
    // turn out not to match. The text names the step that failed and the endpoint.
    struct {
        const char* domain;
        std::string text;
    } const cases[] = {
        {"refused.example.test", "Cannot connect to " + loopback(refused) + ": Connection refused [system:111]"},
        {"newer.example.test", "Cannot open channel echo@tarnd.example with " + loopback(newer.endpoint().port()) +
                                   ": incompatible protocol versions: uplink 3.0 client 2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        client_t client(io, server, {c.domain});
        answer_t answer;
        client.provider->get_channel(answer.callback());
        ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
        EXPECT_EQ(answer.text(), c.text);
        EXPECT_TRUE(answer.code().has_value());
        EXPECT_EQ(answer.stream, nullptr);
    }
    // The node learns of the closing through the loop, so the count is waited for rather than
    // compared at once.
    EXPECT_TRUE(run_until(io, [&] { return newer.channels_open() == 0; })) << "the refused channel is closed";
    EXPECT_EQ(newer.channels_served(), 0);
}

TEST(dns_provider, destroyed_while_looking_up_never_calls_back_nor_connects) {
    boost::asio::io_context io;
    serving_node_t uplink(io, 5, "127.0.0.1", "uplink", echo_2_0);
    const dnsmasq_t server({srv("b.example.test", "node.example.test", uplink.endpoint().port(), 10),
                            "--host-record=node.example.test,127.0.0.1"});
    client_t client(io, server, {"b.example.test"});
    answer_t answer;
    client.provider->get_channel(answer.callback());
    // The provider goes before the loop has run, so the request is out but no reply has been
    // handled yet.
    client.provider.reset();
    // Gives the DNS reply time to arrive with its provider gone.
    run_for(io, 300ms);
    EXPECT_FALSE(answer.called);
    // Both sides are checked, so a link begun by the client and one accepted by the node would
    // each show.
    EXPECT_EQ(client.node.link_count(), 0U);
    EXPECT_EQ(uplink.link_count(), 0U);
}

}  // namespace
