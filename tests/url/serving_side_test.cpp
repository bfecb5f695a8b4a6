// The answering node's side of the URL channel: downstream nodes' channels and this node's URL
// checker both played by the test over socket pairs, each with its own framing.

#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"

#include "tn/channel/url/clients.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/urlcheck/urlcheck.hpp"
#include "urlcheck_client_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using tn::channel::url::clients_t;
using tn::channel::url::UplinkMessage;

// Hands out the one connection to the URL checker, on a later turn of the loop.
class checker_link_t : public tn::urlcheck::urlcheck_t::link_provider_t {
public:
    explicit checker_link_t(boost::asio::io_context& io) : peer(io), io_(io) {}

    void get_urlcheck_link(tn::urlcheck::urlcheck_t::link_callback_t callback) override {
        ASSERT_FALSE(given_) << "a second connection to the URL checker";
        given_ = true;
        boost::asio::post(io_, [callback = std::move(callback), stream = peer.stream()]() mutable {
            callback(nullptr, std::move(stream));
        });
    }

    framed_peer_t peer;  // the URL checker's end

private:
    boost::asio::io_context& io_;
    bool given_ = false;
};

struct serving_side_fixture : ::testing::Test {
    boost::asio::io_context io;
    log_capture_t log;
    checker_link_t checker_link{io};
    tn::urlcheck::urlcheck_t checker{io, checker_link};
    int removed = 0;
    clients_t clients{io, checker, clients_t::counters_t{{}, [this] { ++removed; }}};
    std::vector<std::unique_ptr<framed_peer_t>> nodes;

    // A downstream node's channel, added as "URL channel client <name>".
    framed_peer_t& add_node(const std::string& name) {
        nodes.push_back(std::make_unique<framed_peer_t>(io));
        clients.add_client(nodes.back()->stream(), "URL channel client " + name);
        return *nodes.back();
    }

    static void send_check(framed_peer_t& node, std::uint32_t serial, const std::string& url,
                           const std::vector<std::string>& addresses) {
        tn::channel::url::ClientMessage message;
        auto& check = *message.mutable_check_url();
        check.set_serial(serial);
        check.set_url(url);
        for (const auto& address : addresses) {
            check.add_address(address);
        }
        node.send(message);
    }

    // The requests the URL checker received so far.
    std::vector<uc::ClientMessage> checker_requests() {
        std::vector<uc::ClientMessage> requests;
        for (const auto& payload : checker_link.peer.payloads) {
            requests.emplace_back();
            EXPECT_TRUE(requests.back().ParseFromString(payload));
        }
        return requests;
    }

    void answer(std::uint32_t serial, int error, const std::vector<int>& categories, const std::string& legal_url) {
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
        checker_link.peer.send(message);
    }

    // What a node received, one line per message: "result <serial> <mask> <legal URL or ->"
    // or "error <serial>" (the text of an error is the URL-checker client's).
    static std::vector<std::string> received(framed_peer_t& node) {
        node.poll();
        std::vector<std::string> lines;
        for (const auto& payload : node.payloads) {
            UplinkMessage message;
            EXPECT_TRUE(message.ParseFromString(payload));
            if (message.has_error()) {
                EXPECT_FALSE(message.error().what().empty());
                lines.push_back("error " + std::to_string(message.error().serial()));
            } else {
                const auto& result = message.url_result();
                lines.push_back("result " + std::to_string(result.serial()) + " " +
                                std::to_string(result.categories()) + " " +
                                (result.has_legal_url() ? result.legal_url() : "-"));
            }
        }
        return lines;
    }
};

const std::string v4{'\xC0', '\x00', '\x02', '\x01'};                                          // 192.0.2.1
const std::string v6{"\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16};  // 2001:db8::1

// Every check of a table goes out before any answer comes; the checker answers them from the
// last to the first, and the node gets each answer under its own serial in that order.
TEST_F(serving_side_fixture, checks_and_answers) {
    struct row_t {
        std::vector<std::string> addresses;  // as they travel on the channel
        std::vector<std::string> checker_addresses;
        int error;
        std::vector<int> categories;
        std::string legal_url;
        std::string node_gets;  // "<mask> <legal URL or ->" or "error"
    };
    const row_t rows[] = {
        {{v4, v6}, {"192.0.2.1", "2001:db8::1"}, 0, {1, 13}, "https://legal.example/", "4097 https://legal.example/"},
        {{"\x01\x02\x03\x04\x05", v4}, {"192.0.2.1"}, 0, {20}, "", "0 -"},
        {{"\x01\x02\x03\x04\x05"}, {}, 0, {3}, "", "4 -"},
        {{}, {}, 0, {13}, "", "4096 -"},
        {{std::string(15, '\0')}, {}, 0, {17, 1, 20}, "https://unused.example/", "65537 https://unused.example/"},
        {{v6}, {"2001:db8::1"}, 116, {}, "", "error"},
    };
    framed_peer_t& node = add_node("n1");
    const std::uint32_t first_serial = 40;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        send_check(node, first_serial + i, "http://example.org/" + std::to_string(i), rows[i].addresses);
    }
    checker_link.peer.run_until([&] { return checker_link.peer.payloads.size() == std::size(rows); });

    const auto requests = checker_requests();
    std::vector<std::string> expected;
    for (std::size_t i = std::size(rows); i-- > 0;) {
        SCOPED_TRACE(i);
        const auto& request = requests[i];
        EXPECT_EQ(request.raw_url(), "http://example.org/" + std::to_string(i));
        std::vector<std::string> addresses;
        for (const auto& address : request.addresses().ip()) {
            addresses.push_back(address.address());
        }
        EXPECT_EQ(addresses, rows[i].checker_addresses);
        answer(request.serial(), rows[i].error, rows[i].categories, rows[i].legal_url);
        const std::string serial = std::to_string(first_serial + i);
        expected.push_back(rows[i].node_gets == "error" ? "error " + serial
                                                        : "result " + serial + " " + rows[i].node_gets);
    }
    node.run_until([&] { return node.payloads.size() == std::size(rows); });
    EXPECT_EQ(received(node), expected);
    EXPECT_EQ(log.count(tn::util::log_level_t::debug, "URL channel client n1: ignoring bad address: 0102030405"), 2);
    EXPECT_EQ(log.count(tn::util::log_level_t::debug,
                        "URL channel client n1: ignoring bad address: 000000000000000000000000000000"),
              1);
    EXPECT_EQ(log.count(tn::util::log_level_t::info, "URL channel client n1: started"), 1);
    EXPECT_EQ(removed, 0);
}

// However a channel ends, its client leaves the set at once; the answers the checker still
// gives for it are dropped, and another node's channel goes on.
TEST_F(serving_side_fixture, a_channel_that_ends_leaves_with_its_checks_outstanding) {
    const std::vector<std::pair<const char*, std::function<void(framed_peer_t&)>>> endings = {
        {"closed", [](framed_peer_t& node) { node.close(); }},
        {"garbage", [](framed_peer_t& node) { node.send_payload("\xff\xff\xff"); }},
        {"no kind", [](framed_peer_t& node) { node.send(tn::channel::url::ClientMessage{}); }},
    };
    framed_peer_t& other = add_node("other");
    std::uint32_t checker_serials = 0;
    for (const auto& [what, end] : endings) {
        SCOPED_TRACE(what);
        framed_peer_t& node = add_node(what);
        const int removed_before = removed;
        send_check(node, 1, "http://example.org/", {});
        checker_link.peer.run_until([&] { return checker_link.peer.payloads.size() == checker_serials + 1; });
        ++checker_serials;
        end(node);
        node.run_until([&] { return removed == removed_before + 1; });
        EXPECT_EQ(clients.client_count(), 1u);

        // Its answer comes too late and goes nowhere; the other node's check is still answered.
        answer(checker_requests().back().serial(), 0, {3}, "");
        send_check(other, checker_serials, "http://example.org/other", {});
        checker_link.peer.run_until([&] { return checker_link.peer.payloads.size() == checker_serials + 1; });
        ++checker_serials;
        answer(checker_requests().back().serial(), 0, {6}, "");
        other.run_until([&] { return other.payloads.size() == std::size_t(checker_serials / 2); });
        EXPECT_EQ(received(other).back(), "result " + std::to_string(checker_serials - 1) + " 32 -");
        node.poll();
        if (std::string(what) != "closed") {
            EXPECT_TRUE(node.payloads.empty());
            EXPECT_TRUE(node.end_of_file);
        }
    }
    EXPECT_EQ(removed, 3);
}

TEST_F(serving_side_fixture, clear_counts_every_client_out_and_destruction_none) {
    for (const char* name : {"a", "b", "c"}) {
        add_node(name);
    }
    clients.clear();
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(clients.client_count(), 0u);
    for (auto& node : nodes) {
        node->run_until([&] {
            node->poll();
            return node->end_of_file;
        });
    }

    int removed_by_destruction = 0;
    {
        clients_t other(io, checker, clients_t::counters_t{{}, [&] { ++removed_by_destruction; }});
        framed_peer_t node(io);
        other.add_client(node.stream(), "URL channel client d");
    }
    EXPECT_EQ(removed_by_destruction, 0);
}

}  // namespace
