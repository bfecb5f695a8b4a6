// The discovery channel provider with the daemon's discovery client on loopback: probes go by
// unicast to a scripted answerer, which names the serving nodes' listeners.

#include "provider_support.hpp"

#include "tn/channel/discovery_channel_provider.hpp"
#include "tn/discovery/discovery.hpp"
#include "tn/discovery/protocol.pb.h"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace provider_test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using tn::channel::discovery_channel_provider_t;
constexpr tn::util::log_level_t debug = tn::util::log_level_t::debug;

// The version the provider under test asks for. A node that serves 2.0 differs in the major number
// and is refused.
const tn::channel::channel_descriptor_t echo_1_0 = echo_descriptor(1, 0);

// Answers every probe on 127.0.0.1 with one response per listed endpoint, in list order.
class answerer_t {
public:
    // Port 0 takes a free port, and the first receive is started at once, so a probe can be
    // answered as soon as the loop runs.
    explicit answerer_t(boost::asio::io_context& io) : socket_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        receive();
    }

    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    // Read anew at each probe, so a test may fill it after the fixture is built, as long as that
    // happens before the loop runs. Left empty, probes are counted but get no reply.
    std::vector<tcp::endpoint> answers;
    int probes = 0;

private:
    void receive() {
        // The next receive is started from the handler of the last one, so just one is outstanding
        // and sender_ stays unchanged while the replies go out.
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   token_.wrap([this](const boost::system::error_code& error, std::size_t size) {
                                       // An error ends the receiving for good, since no new
                                       // receive is started.
                                       if (error) {
                                           return;
                                       }
                                       // Only a datagram of exactly four bytes counts as a probe.
                                       // Others are dropped and the receiving goes on.
                                       if (size == 4) {
                                           ++probes;
                                           answer();
                                       }
                                       receive();
                                   }));
    }

    void answer() {
        // Each endpoint goes out as a datagram of its own, sent synchronously, so the replies
        // leave in list order before the next probe is read. An endpoint listed twice is sent
        // twice.
        for (const tcp::endpoint& endpoint : answers) {
            tn::discovery::Response response;
            response.set_address(endpoint.address().to_string());
            response.set_port(endpoint.port());
            socket_.send_to(boost::asio::buffer(response.SerializeAsString()), sender_);
        }
    }

    tn::util::callback_wrapper_t token_;
    udp::socket socket_;
    // Larger than the four bytes of a probe, so that a longer datagram still shows a different
    // size and is not taken for one.
    std::array<char, 16> buffer_{};
    udp::endpoint sender_;
};

class discovery_provider : public testing::Test {
protected:
    discovery_provider()
        : client(
              io, [] { return std::vector{boost::asio::ip::make_address_v4("127.0.0.1")}; }, nullptr, answerer.port()) {
    }

    // The limit of 10 s is meant not to be reached by tests that expect a channel. Those about the
    // time limit pass a shorter one.
    std::unique_ptr<discovery_channel_provider_t> make_provider(std::chrono::milliseconds limit = 10s) {
        return std::make_unique<discovery_channel_provider_t>(io, client, node.connector, node.store, echo_1_0, limit);
    }
    std::string endpoint_text(const tcp::endpoint& endpoint) {
        std::ostringstream text;
        text << endpoint;
        return text.str();
    }
    // Probes stop once the client has no request left: none within a sweep's pause and more.
    bool probes_stopped() {
        // Probes already on their way get 100 ms to arrive before the count is taken, so they are
        // not mistaken for new ones.
        run_for(io, 100ms);
        const int seen = answerer.probes;
        run_for(io, 1500ms);
        return answerer.probes == seen;
    }

    // Members are built in this order: the answerer needs the loop, and the discovery client needs
    // the answerer's port. They go in reverse, so the log capture outlives everything that may
    // still write to it.
    log_capture_t log;
    boost::asio::io_context io;
    answerer_t answerer{io};
    tn::discovery::discovery_t client;
    client_node_t node{io, 7};
};

TEST_F(discovery_provider, skips_a_node_of_another_major_version_for_the_next_one) {
    serving_node_t old_node(io, 2, "::1", "old", echo_descriptor(2, 0));
    serving_node_t good_node(io, 3, "127.0.0.1", "good", echo_1_0);
    // The unsuitable node is answered first, so success shows that the provider moved on to the
    // second answer after a failure.
    answerer.answers = {old_node.endpoint(), good_node.endpoint()};
    auto provider = make_provider();

    answer_t answer;
    provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
    ASSERT_EQ(answer.text(), "success") << log.dump();
    EXPECT_EQ(round_trip(io, answer.stream, "hello"), "good:hello");
    EXPECT_EQ(log.count(debug, "Discovery channel provider: cannot open channel echo@tarnd.example with " +
                                   endpoint_text(old_node.endpoint()) +
                                   ": incompatible protocol versions: uplink 2.0 client 1.0"),
              1)
        << log.dump();
    // The link to node 2 does come up, and the version is refused only when the channel is opened.
    // That is why there are two "connected to" lines but one failure.
    EXPECT_EQ(log.count("Discovery channel provider: connected to 00000002 "), 1) << log.dump();
    EXPECT_EQ(log.count("Discovery channel provider: connected to 00000003 "), 1) << log.dump();
    EXPECT_EQ(answer.calls, 1);
}

TEST_F(discovery_provider, tries_every_answer_in_turn_repeated_ones_again) {
    // Nothing listens on this port, so the connection is refused at once and the test need not
    // wait for a connect timeout.
    const tcp::endpoint nobody(boost::asio::ip::make_address("127.0.0.1"), closed_port(io, "127.0.0.1"));
    serving_node_t good_node(io, 3, "127.0.0.1", "good", echo_1_0);
    // Answers come in while the first connection is under way: each waits its turn.
    answerer.answers = {nobody, nobody, good_node.endpoint(), good_node.endpoint()};
    auto provider = make_provider();

    answer_t answer;
    provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; })) << log.dump();
    ASSERT_EQ(answer.text(), "success");
    // The dead endpoint is listed twice and must fail twice, which shows that repeated answers are
    // not merged.
    EXPECT_EQ(log.count(debug, "Discovery channel provider: cannot connect to " + endpoint_text(nobody) +
                                   ": Connection refused [system:111]"),
              2)
        << log.dump();
    EXPECT_EQ(log.count("Discovery channel provider: connected to "), 1) << "the request ended at the first channel";
    // The fourth answer names the good node again, but the request is over by then and no second
    // link is made.
    EXPECT_EQ(good_node.link_count(), 1U);
}

TEST_F(discovery_provider, concurrent_requests_each_get_a_channel) {
    serving_node_t good_node(io, 3, "::1", "good", echo_1_0);
    answerer.answers = {good_node.endpoint()};
    auto provider = make_provider();

    answer_t first;
    answer_t second;
    // Both requests are made before the loop runs, so both are waiting when the first answer comes
    // in.
    provider->get_channel(first.callback());
    provider->get_channel(second.callback());
    ASSERT_TRUE(run_until(io, [&] { return first.called && second.called; })) << log.dump();
    EXPECT_EQ(first.text(), "success");
    EXPECT_EQ(second.text(), "success");
    EXPECT_EQ(round_trip(io, first.stream, "1"), "good:1");
    EXPECT_EQ(round_trip(io, second.stream, "2"), "good:2");
    EXPECT_EQ(node.link_count(), 1U) << "the connector hands both requests one link";
    EXPECT_TRUE(probes_stopped());
}

TEST_F(discovery_provider, times_out_without_answers_and_cancels_its_discovery) {
    auto provider = make_provider(400ms);
    answer_t answer;
    // Taken before the request is made, so the measured time cannot come out shorter than the
    // limit the provider kept.
    const auto started = std::chrono::steady_clock::now();
    provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(answer.text(), "Timeout expired");
    // The time limit yields a text without an error code.
    EXPECT_EQ(answer.code(), std::nullopt);
    EXPECT_EQ(answer.stream, nullptr);
    // At least one probe must have been seen, otherwise the check that probes stopped would pass
    // without any discovery having run.
    EXPECT_GE(answerer.probes, 1);
    EXPECT_TRUE(probes_stopped());
    EXPECT_EQ(answer.calls, 1);
}

TEST_F(discovery_provider, times_out_when_every_answering_node_fails) {
    serving_node_t old_node(io, 2, "::1", "old", echo_descriptor(2, 0));
    answerer.answers = {old_node.endpoint()};
    // Long enough for at least two sweeps, which the count at the end relies on. A node's failure
    // does not end the request, so the final text is that of the time limit and not that of the
    // node.
    auto provider = make_provider(2500ms);
    answer_t answer;
    provider->get_channel(answer.callback());
    ASSERT_TRUE(run_until(io, [&] { return answer.called; }));
    EXPECT_EQ(answer.text(), "Timeout expired");
    // The node answered every sweep and was tried again each time.
    EXPECT_GE(log.count("Discovery channel provider: cannot open channel "), 2) << log.dump();
}

TEST_F(discovery_provider, passes_on_the_discovery_clients_failure_without_prefix) {
    // The interface lister is null here, where the fixture passes one that returns 127.0.0.1. The
    // client then has nothing to send from and fails by itself.
    tn::discovery::discovery_t no_interfaces(io, nullptr, nullptr, answerer.port());
    // No limit is given, so the default applies, and the elapsed time is compared with it below.
    discovery_channel_provider_t provider(io, no_interfaces, node.connector, node.store, echo_1_0);
    answer_t answer;
    const auto started = std::chrono::steady_clock::now();
    provider.get_channel(answer.callback());
    EXPECT_FALSE(answer.called) << "never from inside get_channel";
    ASSERT_TRUE(run_until(io, [&] { return answer.called; }));
    // The client's own failure, not the time limit's.
    EXPECT_LT(std::chrono::steady_clock::now() - started, discovery_channel_provider_t::default_time_limit);
    EXPECT_EQ(answer.text(), "No suitable network interfaces found");
    EXPECT_EQ(answer.code(), std::nullopt);
}

TEST_F(discovery_provider, destroyed_while_waiting_never_calls_back_and_cancels_its_discovery) {
    auto provider = make_provider();
    answer_t answer;
    provider->get_channel(answer.callback());
    // Waiting for a probe makes sure the discovery is under way when the provider goes. The
    // answerer has no endpoints to name, so no connection can have begun.
    ASSERT_TRUE(run_until(io, [&] { return answerer.probes >= 1; }));
    provider.reset();
    // This check also runs the loop for 1.6 s in all, which gives a stray callback time to show
    // itself before the next line looks for it.
    EXPECT_TRUE(probes_stopped());
    EXPECT_FALSE(answer.called);
}

TEST_F(discovery_provider, destroyed_while_connecting_never_calls_back) {
    serving_node_t good_node(io, 3, "::1", "good", echo_1_0);
    answerer.answers = {good_node.endpoint()};
    auto provider = make_provider();
    answer_t answer;
    provider->get_channel(answer.callback());
    // Counting a probe and answering it happen in the same handler, so once the count is seen the
    // answer has been sent as well.
    ASSERT_TRUE(run_until(io, [&] { return answerer.probes >= 1; }));
    provider.reset();
    // The answer and anything it sets off get half a second to arrive after the provider has gone.
    run_for(io, 500ms);
    EXPECT_FALSE(answer.called);
    EXPECT_EQ(good_node.channels_open(), 0);
}

}  // namespace
