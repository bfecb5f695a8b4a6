/*
 * Drives the uplink over socket pairs while the test plays both the channel provider and the node
 * at the far end. With a provider set, a check joins a channel request or goes out on the open
 * channel; the test completes the request through its stored callback, reads what the peer
 * received and sends replies. The check callbacks append text to one shared list, so outcome and
 * order are compared together. Serials are followed across provider changes, failed requests and
 * broken channels.
 */
#include "support/framed_peer.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/channel/url/uplink.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tn::channel::url;
using tn::channel::channel_provider_t;

// A provider whose channel requests the test answers.
struct scripted_provider_t : channel_provider_t {
    std::vector<callback_t>* requests;
    explicit scripted_provider_t(std::vector<callback_t>* list) : requests(list) {}
    // The callback is stored, not run, so a request stays open until the test answers it. Entries
    // are never erased: the list's size is the number of requests made so far.
    void get_channel(callback_t callback) override { requests->push_back(std::move(callback)); }
};

struct uplink_fixture : ::testing::Test {
    boost::asio::io_context io;
    // Destroyed after requests and answers, which are declared below it, so its destructor must
    // not run a callback that appends to answers.
    uplink_t uplink{io};
    std::vector<channel_provider_t::callback_t> requests;
    std::vector<std::string> answers;  // "serial: text" in the order the callbacks ran
    std::unique_ptr<framed_peer_t> peer;

    void install_provider() { uplink.set_provider(std::make_unique<scripted_provider_t>(&requests)); }

    // A check whose answer is recorded under `name`.
    void check(const std::string& name, const std::string& url = "http://example.org/",
               std::vector<std::string> addresses = {}) {
        uplink.check_url(url, addresses,
                         [this, name](std::exception_ptr error, std::uint32_t mask, const std::string& legal_url) {
                             answers.push_back(name + ": " +
                                               (error ? "error " + tn::util::exception_message(error)
                                                      : std::to_string(mask) + " [" + legal_url + "]"));
                         });
    }

    // The index counts requests from the start of the test, so the second channel is request 1.
    // The previous peer object is destroyed here.
    void give_channel(std::size_t request = 0) {
        peer = std::make_unique<framed_peer_t>(io);
        requests.at(request)(nullptr, peer->stream());
    }

    CheckUrl received(std::size_t i) {
        ClientMessage message;
        EXPECT_TRUE(message.ParseFromString(peer->payloads.at(i)));
        EXPECT_TRUE(message.has_check_url());
        return message.check_url();
    }

    void answer(std::uint32_t serial, std::uint32_t categories, const char* legal_url = nullptr) {
        UplinkMessage message;
        message.mutable_url_result()->set_serial(serial);
        message.mutable_url_result()->set_categories(categories);
        if (legal_url) {
            message.mutable_url_result()->set_legal_url(legal_url);
        }
        peer->send(message);
    }

    // An io_context that ran out of work counts as stopped, and without restart poll would return
    // at once. Poll runs what is ready and does not wait.
    void run() {
        io.restart();
        io.poll();
    }
};

TEST_F(uplink_fixture, no_provider_fails_every_check_after_check_url_returned) {
    check("a");
    check("b");
    check("c");
    EXPECT_TRUE(answers.empty());
    run();
    EXPECT_EQ(answers, (std::vector<std::string>{"a: error No uplink configured", "b: error No uplink configured",
                                                 "c: error No uplink configured"}));
}

TEST_F(uplink_fixture, posted_no_uplink_failure_cannot_hit_a_check_made_after_a_provider_came) {
    check("before");
    install_provider();  // fails "before" with "Canceled"
    check("after");
    run();  // the posted "No uplink configured" must do nothing now
    EXPECT_EQ(answers, (std::vector<std::string>{"before: error Canceled"}));
    ASSERT_EQ(requests.size(), 1u);
    check("third");  // joins the request in flight: no second request
    EXPECT_EQ(requests.size(), 1u);
    give_channel();
    peer->run_until_received(2);
    // The cancelled check used up serial 1 although it was never sent.
    EXPECT_EQ(received(0).serial(), 2u);
    EXPECT_EQ(received(1).serial(), 3u);
}

TEST_F(uplink_fixture, serials_count_across_channels_and_answers_come_in_any_order) {
    install_provider();
    const std::string v4 = {'\xc0', '\x00', '\x02', '\x01'};
    const std::string v6(16, '\x01');
    check("1", "http://adult.example/", {v4, v6});
    check("2", "example.org/a%20b");
    ASSERT_EQ(requests.size(), 1u);
    give_channel();
    peer->run_until_received(2);
    // Addresses travel as raw bytes, printed here in octal: \300\000\002\001 is 192.0.2.1.
    EXPECT_EQ(received(0).ShortDebugString(),
              "serial: 1 url: \"http://adult.example/\" address: \"\\300\\000\\002\\001\" "
              "address: \"\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\"");
    EXPECT_EQ(received(1).ShortDebugString(), "serial: 2 url: \"example.org/a%20b\"");

    // An Error fails its own check only; an unknown serial changes nothing.
    UplinkMessage error;
    error.mutable_error()->set_serial(2);
    error.mutable_error()->set_what("UrlCheck is not available");
    peer->send(error);
    // No check has serial 9. The message travels between the Error and the answer to 1, so if it
    // ended the channel, check 1 would fail instead of getting its mask.
    answer(9, 4);
    peer->run_until([&] { return answers.size() == 1; });
    // 4100 is 4096 + 4, two bits in one mask, and must come through unchanged.
    answer(1, 4100, "https://legal.example/");
    peer->run_until([&] { return answers.size() == 2; });
    EXPECT_EQ(answers,
              (std::vector<std::string>{"2: error UrlCheck is not available", "1: 4100 [https://legal.example/]"}));

    // A check on the open channel goes at once.
    check("3");
    peer->run_until_received(3);
    EXPECT_EQ(received(2).serial(), 3u);
    EXPECT_EQ(requests.size(), 1u);

    // The channel breaks: 3 fails; the next check asks for a new channel and gets serial 4.
    peer->close();
    peer->run_until([&] { return answers.size() == 3; });
    EXPECT_EQ(answers.back().rfind("3: error ", 0), 0u) << answers.back();
    check("4");
    ASSERT_EQ(requests.size(), 2u);
    give_channel(1);
    peer->run_until_received(1);
    EXPECT_EQ(received(0).serial(), 4u);
}

TEST_F(uplink_fixture, a_failed_request_fails_both_and_the_third_check_asks_again) {
    install_provider();
    check("1");
    check("2");
    ASSERT_EQ(requests.size(), 1u);
    // The callback fails both checks before it returns: the answers are compared with no turn of
    // the loop in between.
    requests[0](std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 127.0.0.1:9")), nullptr);
    EXPECT_EQ(answers, (std::vector<std::string>{"1: error Cannot connect to 127.0.0.1:9",
                                                 "2: error Cannot connect to 127.0.0.1:9"}));
    check("3");
    ASSERT_EQ(requests.size(), 2u);
    give_channel(1);
    peer->run_until_received(1);
    // Failed checks keep their serials: 1 and 2 are spent, though neither was sent.
    EXPECT_EQ(received(0).serial(), 3u);
}

TEST_F(uplink_fixture, a_new_provider_cancels_what_waits_and_the_next_check_uses_it) {
    install_provider();
    check("1");
    give_channel();
    peer->run_until_received(1);
    install_provider();
    // Replacing the provider runs the waiting callbacks itself, so the answer is there without
    // running the loop.
    EXPECT_EQ(answers, (std::vector<std::string>{"1: error Canceled"}));
    peer->run_until([&] { return peer->end_of_file; });  // the old channel is closed
    EXPECT_EQ(requests.size(), 1u);                      // nothing requested until the next check
    check("2");
    ASSERT_EQ(requests.size(), 2u);
    // The old channel's answer would be too late anyway; the new one carries serial 2.
    give_channel(1);
    peer->run_until_received(1);
    EXPECT_EQ(received(0).serial(), 2u);
}

TEST_F(uplink_fixture, bad_frames_end_the_channel) {
    struct case_t {
        const char* name;
        std::string payload;
    };
    UplinkMessage without_categories;
    // Only the serial is set; the partial serializer is used below because it skips the check for
    // required fields.
    without_categories.mutable_url_result()->set_serial(1);
    const std::vector<case_t> cases = {
        {"no kind", ""},
        {"result without categories", without_categories.SerializePartialAsString()},
        {"not protobuf", "\xff\xff\xff"},
    };
    install_provider();
    // One uplink goes through all cases. Each bad frame ends its channel, so the check of case i
    // has to make a new request, at index i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        answers.clear();
        check("x");
        ASSERT_EQ(requests.size(), i + 1) << cases[i].name;
        give_channel(i);
        peer->run_until_received(1);
        peer->send_payload(cases[i].payload);
        peer->run_until([&] { return !answers.empty(); });
        // An empty payload parses as a message with no kind set and is turned down after parsing;
        // the other two already fail to parse, and that text names the message type.
        const std::string expected =
            i == 0 ? "x: error Unexpected message" : "x: error tn.channel.url.UplinkMessage: invalid message format";
        EXPECT_EQ(answers, std::vector<std::string>{expected}) << cases[i].name;
    }
}

TEST_F(uplink_fixture, destruction_calls_no_callback) {
    auto doomed = std::make_unique<uplink_t>(io);
    bool called = false;
    doomed->check_url("x", {}, [&](std::exception_ptr, std::uint32_t, const std::string&) { called = true; });
    doomed.reset();
    // With no provider, the failure of the check is still due on a later turn of the loop. Running
    // the loop once the uplink is gone gives it the chance to call back, which it must not do.
    run();
    EXPECT_FALSE(called);
}

}  // namespace
