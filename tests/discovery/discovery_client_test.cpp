// The discovery client against UDP peers on loopback, with a hand-moved clock for the
// pauses between sweeps.
#include "discovery/udp_peer.hpp"
#include "tn/discovery/discovery.hpp"
#include "tn/discovery/protocol.pb.h"
#include "tn/discovery/network_interfaces.hpp"
#include "tn/discovery/own_endpoint_filter.hpp"
#include "tn/discovery/responder.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using level_t = tn::util::log_level_t;

// A steady clock that moves only when the test says so.
struct manual_clock_t {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<manual_clock_t>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return current; }
    static void advance(duration step) { current += step; }
    static inline time_point current{};
};

// The event loop looks at the manual clock every millisecond of real time while a timer waits.
struct manual_wait_traits_t {
    static manual_clock_t::duration to_wait_duration(const manual_clock_t::duration& d) {
        return std::clamp<manual_clock_t::duration>(d, 0ms, 1ms);
    }
    static manual_clock_t::duration to_wait_duration(const manual_clock_t::time_point& t) {
        return to_wait_duration(t - manual_clock_t::now());
    }
};

using manual_timer_t = boost::asio::basic_waitable_timer<manual_clock_t, manual_wait_traits_t>;
using client_t = tn::discovery::basic_discovery_t<manual_timer_t>;

struct delivery_t {
    std::uint32_t request;
    std::exception_ptr error;
    tcp::endpoint endpoint;
};

std::string answer(std::optional<std::string> address, std::optional<std::uint32_t> port) {
    tn::discovery::Response response;
    if (address) {
        response.set_address(*address);
    }
    if (port) {
        response.set_port(*port);
    }
    return response.SerializeAsString();
}

struct discovery_client : ::testing::Test {
    discovery_client() { manual_clock_t::current = {}; }

    void make_client(std::uint16_t port) {
        client = std::make_unique<client_t>(
            io,
            [this] {
                ++provider_calls;
                if (provider_error) {
                    throw boost::system::system_error(provider_error, boost::system::system_category(), "getifaddrs");
                }
                return broadcasts;
            },
            [this] { return interfaces; }, port);
    }

    std::uint32_t request() {
        const auto id = std::make_shared<std::uint32_t>(0);
        *id = client->discover([this, id](std::exception_ptr error, tcp::endpoint endpoint) {
            deliveries.push_back({*id, error, endpoint});
        });
        return *id;
    }

    // The probes that reach a node, waited for; then what is ready runs too (the sends'
    // completions, which arm the timer of the next step), so that the clock moves on from there.
    std::vector<datagram_t> probes_at(udp_peer_t& node, std::size_t count = 1) {
        std::vector<datagram_t> probes;
        run_until(io, [&] {
            auto more = node.take();
            probes.insert(probes.end(), more.begin(), more.end());
            return probes.size() >= count;
        });
        io.restart();
        io.poll();
        return probes;
    }

    bool delivered(std::size_t count) {
        return run_until(io, [&] { return deliveries.size() >= count; });
    }

    log_capture_t log;
    boost::asio::io_context io;
    // Stand-ins for two nodes on one port: 127.0.0.1 and 127.0.0.2 (all of 127/8 is local).
    udp_peer_t node1{io, udp::endpoint(make_address("127.0.0.1"), 0)};
    udp_peer_t node2{io, udp::endpoint(make_address("127.0.0.2"), node1.port())};
    std::vector<boost::asio::ip::address_v4> broadcasts = {make_address_v4("127.0.0.1")};
    std::vector<unsigned int> interfaces;
    int provider_error = 0;
    int provider_calls = 0;
    std::unique_ptr<client_t> client;
    std::vector<delivery_t> deliveries;
};

const std::string probe(4, '\0');

TEST_F(discovery_client, answers_reach_every_pending_request_in_id_order) {
    make_client(node1.port());
    EXPECT_EQ(request(), 1u);
    EXPECT_EQ(request(), 2u);
    const auto probes = probes_at(node1);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].bytes, probe);
    EXPECT_TRUE(deliveries.empty());

    node1.send(answer(std::nullopt, 4040), probes[0].sender);
    ASSERT_TRUE(delivered(2));
    const tcp::endpoint expected(make_address("127.0.0.1"), 4040);
    EXPECT_EQ(deliveries[0].request, 1u);
    EXPECT_EQ(deliveries[1].request, 2u);
    for (const auto& d : deliveries) {
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.endpoint, expected);
    }
    EXPECT_EQ(log.texts(level_t::debug), (std::vector<std::string>{"Discovery: using IPv6 interfaces: { }",
                                                                   "Discovery: using broadcasts: { 127.0.0.1 }"}));
}

TEST_F(discovery_client, a_request_joining_a_run_gets_only_later_answers_and_no_sweep_of_its_own) {
    make_client(node1.port());
    request();
    const auto sender = probes_at(node1).at(0).sender;
    node1.send(answer(std::nullopt, 4040), sender);
    ASSERT_TRUE(delivered(1));

    EXPECT_EQ(request(), 2u);
    run_for_a_while(io);
    EXPECT_TRUE(node1.take().empty());
    node1.send(answer(std::nullopt, 4041), sender);
    ASSERT_TRUE(delivered(3));
    EXPECT_EQ(deliveries[1].request, 1u);
    EXPECT_EQ(deliveries[2].request, 2u);
    EXPECT_EQ(deliveries[2].endpoint.port(), 4041);
    EXPECT_EQ(provider_calls, 1);
}

TEST_F(discovery_client, answers_are_checked_and_their_address_taken_from_the_sender_when_absent) {
    struct case_t {
        std::string bytes;
        std::optional<tcp::endpoint> delivered;
        std::string debug_line;
    };
    const case_t cases[] = {
        {answer(std::nullopt, 4040), tcp::endpoint(make_address("127.0.0.1"), 4040), ""},
        {answer("", 4040), tcp::endpoint(make_address("127.0.0.1"), 4040), ""},
        {answer("::ffff:192.0.2.9", 4040), tcp::endpoint(make_address("192.0.2.9"), 4040), ""},
        {answer("192.0.2.9", 1), tcp::endpoint(make_address("192.0.2.9"), 1), ""},
        {answer("2001:db8::1", 65535), tcp::endpoint(make_address("2001:db8::1"), 65535), ""},
        {answer(std::nullopt, 0), std::nullopt, "Discovery: tn.discovery.Response: bad port value"},
        {answer("192.0.2.9", 70000), std::nullopt, "Discovery: tn.discovery.Response: bad port value"},
        {answer("192.0.2.9", std::nullopt), std::nullopt, "Discovery: tn.discovery.Response: bad port value"},
        {"\xff\xff\xff", std::nullopt, "Discovery: tn.discovery.Response: invalid message format"},
        {answer("node1.example", 4040), std::nullopt, "Discovery: Invalid argument [system:22]"},
    };
    make_client(node1.port());
    request();
    const auto sender = probes_at(node1).at(0).sender;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug_line);
        deliveries.clear();
        log.clear();
        node1.send(c.bytes, sender);
        if (c.delivered) {
            ASSERT_TRUE(delivered(1));
            EXPECT_EQ(deliveries[0].endpoint, *c.delivered);
            EXPECT_TRUE(log.lines().empty());
        } else {
            ASSERT_TRUE(run_until(io, [&] { return !log.lines().empty(); }));
            EXPECT_EQ(log.texts(level_t::debug), std::vector<std::string>{c.debug_line});
            EXPECT_TRUE(deliveries.empty());
        }
    }
}

TEST_F(discovery_client, the_filter_decides_which_answers_are_delivered) {
    make_client(node1.port());
    client->set_filter([](const tcp::endpoint& endpoint) { return endpoint.port() != 4040; });
    request();
    const auto sender = probes_at(node1).at(0).sender;
    node1.send(answer(std::nullopt, 4040), sender);
    node1.send(answer(std::nullopt, 4041), sender);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(deliveries[0].endpoint.port(), 4041);
    EXPECT_EQ(log.texts(level_t::debug).back(), "Discovery: ignoring excluded endpoint 127.0.0.1:4040");

    client->set_filter(nullptr);
    node1.send(answer(std::nullopt, 4040), sender);
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(deliveries[1].endpoint.port(), 4040);
}

TEST_F(discovery_client, the_next_sweep_starts_a_second_after_the_last_probe_of_the_previous_one) {
    broadcasts = {make_address_v4("127.0.0.1"), make_address_v4("127.0.0.2")};
    make_client(node1.port());
    request();
    // The first probe leaves at once, at time 0; the loop has not run yet.
    std::vector<datagram_t> first;
    for (int i = 0; i < 30000 && first.empty(); ++i) {
        first = node1.take();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(first.size(), 1u);
    // The second probe, and with it the end of the sweep, comes 400 ms later.
    manual_clock_t::advance(400ms);
    ASSERT_EQ(probes_at(node2).size(), 1u);

    manual_clock_t::advance(900ms);  // 1.3 s: a second after the first probe, not after the last
    run_for_a_while(io);
    EXPECT_TRUE(node1.take().empty());
    manual_clock_t::advance(150ms);  // 1.45 s
    EXPECT_EQ(probes_at(node1).size(), 1u);
    EXPECT_EQ(probes_at(node2).size(), 1u);

    manual_clock_t::advance(1s);
    EXPECT_EQ(probes_at(node1).size(), 1u);
    EXPECT_EQ(probes_at(node2).size(), 1u);
    EXPECT_EQ(provider_calls, 1);  // the lists of a run are fetched once
}

TEST_F(discovery_client, cancelling_the_last_request_ends_the_run) {
    make_client(node1.port());
    const auto first = request();
    const auto second = request();
    probes_at(node1);
    client->cancel(first);
    run_for_a_while(io, 20ms);
    manual_clock_t::advance(1100ms);
    const auto sender = probes_at(node1).at(0).sender;  // the sweeps go on for the second
    node1.send(answer(std::nullopt, 4040), sender);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(deliveries[0].request, second);

    client->cancel(second);
    run_for_a_while(io, 20ms);
    manual_clock_t::advance(5s);
    run_for_a_while(io);
    EXPECT_TRUE(node1.take().empty());
    EXPECT_EQ(deliveries.size(), 1u);  // nobody is told about a cancellation

    // A new request starts a new run with freshly fetched lists.
    EXPECT_EQ(request(), 3u);
    EXPECT_EQ(probes_at(node1).size(), 1u);
    EXPECT_EQ(provider_calls, 2);
}

TEST_F(discovery_client, a_run_that_cannot_start_fails_every_pending_request_later) {
    struct case_t {
        std::vector<boost::asio::ip::address_v4> broadcasts;
        int provider_error;
        std::string text;
    };
    const case_t cases[] = {
        {{}, 0, "No suitable network interfaces found"},
        {{make_address_v4("127.0.0.1")}, ENOMEM, "getifaddrs: Cannot allocate memory [system:12]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        broadcasts = c.broadcasts;
        provider_error = c.provider_error;
        deliveries.clear();
        make_client(node1.port());
        request();
        request();  // joins the failing run
        EXPECT_TRUE(deliveries.empty());
        ASSERT_TRUE(delivered(2));
        for (const auto& d : deliveries) {
            ASSERT_TRUE(d.error);
            EXPECT_EQ(tn::util::exception_message(d.error), c.text);
            EXPECT_EQ(d.endpoint, tcp::endpoint());
        }
        EXPECT_EQ(deliveries[0].request, 1u);
        EXPECT_EQ(deliveries[1].request, 2u);
    }
    // The failure ended the run; the next request starts afresh.
    provider_error = 0;
    request();
    EXPECT_EQ(probes_at(node1).size(), 1u);
}

TEST_F(discovery_client, interfaces_that_cannot_be_used_are_passed_over) {
    const unsigned lo = ::if_nametoindex("lo");
    interfaces = {999999, lo};
    make_client(node1.port());
    request();
    EXPECT_EQ(probes_at(node1).size(), 1u);
    EXPECT_EQ(log.texts(level_t::debug).at(0),
              "Discovery: using IPv6 interfaces: { 999999, " + std::to_string(lo) + " }");
    EXPECT_EQ(log.texts(level_t::debug).at(2), "Discovery: Cannot set outbound interface: No such device: 999999");
    // The loopback interface carries no multicast: the send fails and the sweep goes on.
    EXPECT_EQ(log.texts(level_t::error), std::vector<std::string>{"Discovery: async_send_to: Network is unreachable"});
}

TEST_F(discovery_client, probes_go_to_the_port_set_last) {
    udp_peer_t other_port(io, udp::endpoint(make_address("127.0.0.1"), 0));
    make_client(node1.port());
    request();
    probes_at(node1);
    client->set_port(other_port.port());
    manual_clock_t::advance(1s);
    EXPECT_EQ(probes_at(other_port).size(), 1u);
    EXPECT_TRUE(node1.take().empty());
}

TEST_F(discovery_client, destroying_the_client_calls_nobody) {
    make_client(node1.port());
    request();
    node1.send(answer(std::nullopt, 4040), probes_at(node1).at(0).sender);
    client.reset();
    run_for_a_while(io);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(discovery_client, a_responder_answers_and_its_own_node_is_filtered_out) {
    tn::discovery::responder_t responder(io, 0, tcp::endpoint(make_address("::"), 4040));
    make_client(responder.local_endpoint().port());
    request();
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(deliveries[0].endpoint, tcp::endpoint(make_address("127.0.0.1"), 4040));

    tn::discovery::own_endpoint_filter_t own(tcp::endpoint(make_address("::"), 4040), tn::discovery::get_own_addresses);
    client->set_filter([&own](const tcp::endpoint& endpoint) { return own(endpoint); });
    manual_clock_t::advance(1s);
    ASSERT_TRUE(run_until(io, [&] { return log.texts(level_t::debug).back().starts_with("Discovery: ignoring"); }));
    EXPECT_EQ(log.texts(level_t::debug).back(), "Discovery: ignoring excluded endpoint 127.0.0.1:4040");
    EXPECT_EQ(deliveries.size(), 1u);
}

}  // namespace
