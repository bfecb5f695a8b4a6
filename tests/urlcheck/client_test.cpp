// The URL-checker client over socket pairs from a provider played by the test, the checker
// played by the test with its own framing, the idle time ended when the test fires it.
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "support/loop_escape.hpp"
#include "support/manual_wait_timer.hpp"
#include "tn/urlcheck/urlcheck.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using link_callback_t = tn::urlcheck::urlcheck_t::link_callback_t;

// Keeps the requests for links; the test answers them.
class provider_t : public tn::urlcheck::urlcheck_t::link_provider_t {
public:
    std::deque<link_callback_t> requests;
    int calls = 0;

    void get_urlcheck_link(link_callback_t callback) override {
        ++calls;
        requests.push_back(std::move(callback));
    }
};

class urlcheck_client_test : public ::testing::Test {
public:
    static constexpr auto idle_time = 300ms;

    boost::asio::io_context io;
    provider_t provider;
    std::shared_ptr<wait_script_t> idle = std::make_shared<wait_script_t>();
    std::unique_ptr<tn::urlcheck::urlcheck_t> client = make_client();
    std::vector<std::unique_ptr<framed_peer_t>> peers;
    std::vector<std::string> results;

    std::unique_ptr<tn::urlcheck::urlcheck_t> make_client() {
        return std::make_unique<tn::urlcheck::urlcheck_t>(provider, idle_time,
                                                          std::make_unique<manual_wait_timer_t>(io, idle));
    }

    // Starts a check whose result is appended to `results` as "<name>: <result>".
    void check(const std::string& name, const std::string& url = "http://x/") {
        vl::IPAddressList addresses;
        addresses.add_ip()->set_address("::1");
        client->check_url(url, addresses,
                          [this, name](std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                                       const std::string& legal_url) {
                              std::string line = name + ": " + error_text(error);
                              for (int category : categories) {
                                  line += " " + std::to_string(category);
                              }
                              if (!legal_url.empty()) {
                                  line += " legal " + legal_url;
                              }
                              results.push_back(line);
                          });
    }

    void run_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        ASSERT_TRUE(condition()) << "timed out";
    }

    // Answers the oldest link request with a new connection and returns its far end.
    framed_peer_t& connect() {
        peers.push_back(std::make_unique<framed_peer_t>(io));
        auto request = std::move(provider.requests.front());
        provider.requests.pop_front();
        boost::asio::post(io, [request = std::move(request), stream = peers.back()->stream()]() mutable {
            request(nullptr, std::move(stream));
        });
        return *peers.back();
    }

    void fail_request(const std::string& text) {
        auto request = std::move(provider.requests.front());
        provider.requests.pop_front();
        request(std::make_exception_ptr(std::runtime_error(text)), nullptr);
    }

    // The serials and URLs of the checks that reached `peer`, in order.
    static std::vector<std::string> requests_of(const framed_peer_t& peer) {
        std::vector<std::string> seen;
        for (const auto& payload : peer.payloads) {
            uc::ClientMessage message;
            EXPECT_TRUE(message.ParseFromString(payload));
            EXPECT_EQ(message.decoded_url().path(), "");
            EXPECT_EQ(message.categories_size(), 0);
            seen.push_back(std::to_string(message.serial()) + " " + message.raw_url());
        }
        return seen;
    }

    static void answer(framed_peer_t& peer, std::uint32_t serial, int error = 0, std::vector<int> categories = {},
                       const std::string& legal_url = "") {
        uc::ServerMessage message;
        message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
        message.set_serial(serial);
        message.mutable_url_result()->set_error(error);
        for (int category : categories) {
            message.mutable_url_result()->add_categories(static_cast<vl::UrlCategory>(category));
        }
        if (!legal_url.empty()) {
            message.mutable_url_result()->set_piracy_legal_url(legal_url);
        }
        peer.send(message);
    }
};

TEST_F(urlcheck_client_test, checks_before_a_link_share_one_request_and_are_answered_in_any_order) {
    check("a", "http://a/");
    check("b", "http://b/");
    check("c", "http://c/");
    EXPECT_EQ(provider.calls, 1);
    EXPECT_TRUE(results.empty());

    auto& peer = connect();
    peer.run_until_received(3);
    EXPECT_EQ(requests_of(peer), (std::vector<std::string>{"1 http://a/", "2 http://b/", "3 http://c/"}));

    answer(peer, 3, 0, {3, 13}, "https://legal/");
    answer(peer, 1, 0, {});
    peer.run_until([&] { return results.size() == 2; });
    answer(peer, 2, vl::EC_NO_MEMORY, {4});
    peer.run_until([&] { return results.size() == 3; });
    EXPECT_EQ(results, (std::vector<std::string>{"c: none 3 13 legal https://legal/", "a: none",
                                                 "b: Not enough memory [vl.Error:21]"}));

    // A later check goes over the same connection.
    check("d", "http://d/");
    peer.run_until_received(4);
    EXPECT_EQ(provider.calls, 1);
    EXPECT_EQ(requests_of(peer).back(), "4 http://d/");
}

// The idle time starts at the answer that leaves nothing pending, never while a check is
// pending; a check in between stops it and goes over the same connection; the connection
// closes when the idle time is over.
TEST_F(urlcheck_client_test, the_connection_closes_after_the_idle_time_without_checks) {
    check("a");
    check("b");
    auto& peer = connect();
    peer.run_until_received(2);
    answer(peer, 1);
    peer.run_until([&] { return results.size() == 1; });
    EXPECT_EQ(idle->arms, 0);  // b is pending

    answer(peer, 2);
    peer.run_until([&] { return results.size() == 2; });
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->duration, idle_time);
    check("c");
    EXPECT_FALSE(idle->armed());
    peer.run_until_received(3);
    answer(peer, 3);
    peer.run_until([&] { return results.size() == 3; });
    EXPECT_FALSE(peer.end_of_file);  // the stopped wait's completion did not close it
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->arms, 2);
    idle->fire();
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_EQ(provider.calls, 1);

    // The next check asks for a new connection.
    check("d");
    EXPECT_EQ(provider.calls, 2);
    auto& second = connect();
    second.run_until_received(1);
    EXPECT_EQ(requests_of(second), std::vector<std::string>{"4 http://x/"});
}

// An idle wait that completes with an error other than a cancel throws that error out of the
// event loop, which stops the daemon with that line; the client keeps the connection
// until it is destroyed. A cancelled wait does nothing.
TEST_F(urlcheck_client_test, a_failed_idle_wait_stops_the_event_loop) {
    for (const auto& row : failed_waits("UrlCheck: idle timer")) {
        SCOPED_TRACE(row.name);
        client = make_client();
        provider = {};
        results.clear();
        check("a");
        auto& peer = connect();
        peer.run_until_received(1);
        answer(peer, 1);
        peer.run_until([&] { return results.size() == 1; });
        ASSERT_TRUE(idle->armed());
        boost::asio::post(io, [&] { idle->fire(row.error); });
        EXPECT_EQ(escaped_from_loop([&] { peer.run_for(20ms); }), row.escaped);
        peer.run_for(20ms);
        EXPECT_FALSE(peer.end_of_file);
        client.reset();
        peer.run_until([&] { return peer.end_of_file; });
    }
}

TEST_F(urlcheck_client_test, an_unexpected_serial_fails_every_pending_check_and_the_connection) {
    check("a");  // 1
    check("b");  // 2
    auto& peer = connect();
    peer.run_until_received(2);
    answer(peer, 1);
    answer(peer, 7);
    peer.run_until([&] { return results.size() == 2; });
    EXPECT_EQ(results, (std::vector<std::string>{"a: none", "b: Unexpected serial [vl.Error:12]"}));
    peer.run_until([&] { return peer.end_of_file; });

    check("c");
    EXPECT_EQ(provider.calls, 2);
}

// Every failure of the connection fails the checks pending then, sent or not, in serial order;
// the next check asks for a new connection.
TEST_F(urlcheck_client_test, failures_fail_every_pending_check) {
    struct case_t {
        const char* name;
        std::function<void(urlcheck_client_test&)> fail;
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"no link to be had", [](urlcheck_client_test& t) { t.fail_request("Cannot connect to /x: refused"); },
         "Cannot connect to /x: refused"},
        {"connection closed",
         [](urlcheck_client_test& t) {
             auto& peer = t.connect();
             peer.run_until_received(2);
             peer.close();
         },
         "End of file [asio.misc:2]"},
        {"malformed answer",
         [](urlcheck_client_test& t) {
             auto& peer = t.connect();
             peer.run_until_received(2);
             peer.send_payload("\x08\x01\x10");
         },
         "uc.ServerMessage: invalid message format"},
        {"answer without result",
         [](urlcheck_client_test& t) {
             auto& peer = t.connect();
             peer.run_until_received(2);
             uc::ServerMessage message;
             message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
             message.set_serial(2);
             peer.send(message);
         },
         "message uc.ServerMessage tagged CHECK_URL_RESPONSE does not have field url_result set [vl.Error:12]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = make_client();
        provider = {};
        results.clear();
        check("a");
        check("b");
        c.fail(*this);
        run_until([&] { return results.size() == 2; });
        EXPECT_EQ(results, (std::vector<std::string>{"a: " + c.error, "b: " + c.error}));

        check("c");
        EXPECT_EQ(provider.calls, 2);
    }
}

// Destroying the client calls no callback, and what the provider or the connection delivers
// later goes nowhere.
TEST_F(urlcheck_client_test, destruction_drops_every_check_silently) {
    check("a");
    auto request = std::move(provider.requests.front());
    client.reset();
    framed_peer_t peer(io);
    request(nullptr, peer.stream());
    peer.run_for(50ms);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(peer.end_of_file);
}

}  // namespace
