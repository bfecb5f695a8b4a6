// The file channel's serving side: clients played by the test with their own framing, the
// source of verdicts played by the test.
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/sha1_names.hpp"
#include "tn/channel/file/clients.hpp"
#include "tn/util/hex.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tn::channel::file::chunk_provider_t;
using tn::channel::file::clients_t;
using tn::channel::file::Post;
using tn::channel::file::verdict_completion_t;

// Records each assist and cancel; the test asks for pieces and gives verdicts through them.
class assists_t : public clients_t::assist_delegate_t {
public:
    struct assist_t {
        std::string sha1;
        chunk_provider_t* provider;
        verdict_completion_t completion;
    };
    std::deque<assist_t> assists;  // the handle is the index
    std::vector<std::string>& events;

    explicit assists_t(std::vector<std::string>& shared_events) : events(shared_events) {}

    boost::any assist(const std::string& sha1, std::uint64_t size, chunk_provider_t& provider,
                      verdict_completion_t completion) override {
        events.push_back("assist " + name_of_sha1(sha1) + " " + std::to_string(size));
        assists.push_back({name_of_sha1(sha1), &provider, std::move(completion)});
        return assists.size() - 1;
    }

    void cancel_assist(boost::any handle) override {
        events.push_back("cancel " + assists.at(boost::any_cast<std::size_t>(handle)).sha1);
    }
};

class file_clients_test : public ::testing::Test {
public:
    boost::asio::io_context io;
    log_capture_t log;
    std::vector<std::string> events;
    assists_t assists{events};
    std::optional<clients_t> clients{std::in_place, io, assists,
                                     clients_t::counters_t{{}, [this] { events.push_back("gone"); }}};
    std::deque<framed_peer_t> peers;
    std::vector<std::string> pieces;  // what piece completions got

    // A client named `name` whose far end the test plays.
    framed_peer_t& add_client(const std::string& name) {
        auto& peer = peers.emplace_back(io);
        clients->add_client(peer.stream(), name);
        return peer;
    }

    // Each `sha1: "<name>"` of the text stands for the name's SHA-1 (sha1_of_name).
    static void send(framed_peer_t& peer, const std::string& text) {
        static const std::regex named_sha1(R"re(sha1: "(\w*)")re");
        std::string padded;
        auto end = std::sregex_iterator();
        std::size_t last = 0;
        for (auto match = std::sregex_iterator(text.begin(), text.end(), named_sha1); match != end; ++match) {
            padded += text.substr(last, match->position() - last) + "sha1: \"" + sha1_of_name((*match)[1]) + "\"";
            last = match->position() + match->length();
        }
        padded += text.substr(last);
        Post post;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(padded, &post)) << padded;
        peer.send(post);
    }

    static std::vector<std::string> received(const framed_peer_t& peer) {
        std::vector<std::string> lines;
        for (const auto& payload : peer.payloads) {
            Post post;
            EXPECT_TRUE(post.ParseFromString(payload));
            lines.push_back(std::regex_replace(post.ShortDebugString(), std::regex(R"(\.+")"), "\""));
        }
        return lines;
    }

    // Asks the client for a piece through the assist's provider.
    void get_chunk(std::size_t assist, std::uint64_t offset, std::uint64_t size) {
        assists.assists.at(assist).provider->get_chunk(
            offset, size, [this, offset](std::exception_ptr error, std::string data) {
                pieces.push_back(std::to_string(offset) + (error ? " error" : " " + data));
            });
    }

    void run_for(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
    }

    void run_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        ASSERT_TRUE(condition()) << "timed out; log:\n" << log.dump();
    }
};

// One interest per new SHA-1 of a client, with an info line per pair; pieces are asked of the
// same client; a verdict is answered with one pair and ends the interest. Two clients asking
// for the same file get two assists.
TEST_F(file_clients_test, interests_ask_their_client_and_answer_it) {
    auto& c = add_client("FILE channel local client 0");
    send(c,
         R"(assist { pair { sha1: "f1" size: 70000 } pair { sha1: "f2" size: 0 } pair { sha1: "f1" size: 70000 } })");
    run_until([&] { return events.size() == 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"assist f1 70000", "assist f2 0"}));
    EXPECT_EQ(log.texts(tn::util::log_level_t::info),
              (std::vector<std::string>{
                  "FILE channel local client 0: started",
                  "FILE channel local client 0: assist for file " + sha1_name_hex("f1") + " requested",
                  "FILE channel local client 0: assist for file " + sha1_name_hex("f2") + " requested",
                  "FILE channel local client 0: assist for file " + sha1_name_hex("f1") + " requested"}));

    get_chunk(0, 0, 32768);
    get_chunk(1, 0, 0);
    c.run_until_received(2);
    send(c, R"(file { sha1: "f2" buffer { data: "" offset: 0 } })");
    run_until([&] { return pieces.size() == 1; });
    EXPECT_EQ(pieces, std::vector<std::string>{"0 "});

    tn::channel::file::Answer::Detect detect;
    detect.set_name("EICAR-Test-File");
    assists.assists[0].completion(detect);
    assists.assists[1].completion(tn::channel::file::Answer::Clean());
    c.run_until_received(4);
    EXPECT_EQ(received(c),
              (std::vector<std::string>{R"(get_file { sha1: "f1" offset: 0 size: 32768 })",
                                        R"(get_file { sha1: "f2" offset: 0 size: 0 })",
                                        R"(answer { pair { sha1: "f1" detect { name: "EICAR-Test-File" } } })",
                                        R"(answer { pair { sha1: "f2" clean { } } })"}));

    // Both interests have ended: a piece finds none, a new assist starts afresh.
    send(c, R"(file { sha1: "f1" buffer { data: "late" offset: 0 } })");
    send(c, R"(assist { pair { sha1: "f1" size: 3 } })");
    auto& d = add_client("FILE channel client 0A0B0C0D");
    send(d, R"(assist { pair { sha1: "f1" size: 3 } })");
    run_until([&] { return events.size() == 4; });
    EXPECT_EQ(events[2], "assist f1 3");
    EXPECT_EQ(events[3], "assist f1 3");
    EXPECT_TRUE(log.has("0 FILE channel local client 0: ignoring chunk of file " + sha1_name_hex("f1") +
                        ": no interest found"));
    EXPECT_EQ(pieces.size(), 1u);
}

// A piece is delivered only when its offset and length are those of an open request; any
// other is dropped with a debug line and the request stays open.
TEST_F(file_clients_test, pieces_match_requests_by_exact_offset_and_size) {
    auto& c = add_client("c");
    send(c, R"(assist { pair { sha1: "f1" size: 200 } })");
    run_until([&] { return events.size() == 1; });
    get_chunk(0, 100, 10);
    get_chunk(0, 0, 4);
    struct case_t {
        std::uint64_t offset;
        std::string data;
        bool delivered;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {100, "123456789", false},   // one byte short
        {100, "12345678901", false}, // one byte long
        {99, "1234567890", false},   // offset before
        {101, "1234567890", false},  // offset after
        {100, "1234567890", true},
        {100, "1234567890", false},  // already delivered
        {0, "abcd", true},
    };
    // clang-format on
    std::size_t delivered = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.offset) + " " + row.data);
        send(c, R"(file { sha1: "f1" buffer { data: ")" + row.data + R"(" offset: )" + std::to_string(row.offset) +
                    " } }");
        delivered += row.delivered ? 1 : 0;
        run_until([&] { return pieces.size() == delivered && (row.delivered || log.contains("ignoring chunk")); });
        run_for(5ms);
        EXPECT_EQ(pieces.size(), delivered);
        if (!row.delivered) {
            EXPECT_TRUE(log.contains("0 c: ignoring chunk (" + std::to_string(row.offset) + ", " +
                                     std::to_string(row.data.size()) + ") of file " + sha1_name_hex("f1") +
                                     ": chunk has not been requested"))
                << log.dump();
        }
        log.clear();
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"100 1234567890", "0 abcd"}));
}

// A `file` error ends the interest without an answer and cancels its assist; the verdict and
// pieces still to come for it are dropped; a later assist starts afresh. A cancel ends an
// interest the same way, and one for a file without interest only logs.
TEST_F(file_clients_test, file_errors_and_cancels_end_interests_without_answers) {
    auto& c = add_client("c");
    send(c, R"(assist { pair { sha1: "f1" size: 10 } pair { sha1: "f2" size: 10 } })");
    run_until([&] { return events.size() == 2; });
    get_chunk(0, 0, 10);
    c.run_until_received(1);

    send(c, R"(file { sha1: "f1" error: NOT_AVAILABLE })");
    run_until([&] { return events.size() == 3; });
    EXPECT_EQ(events.back(), "cancel f1");
    EXPECT_TRUE(log.has("1 c: client failed to provide file " + sha1_name_hex("f1") + "; removing interest"));
    assists.assists[0].completion(tn::channel::file::Answer::Clean());
    send(c, R"(file { sha1: "f1" buffer { data: "0123456789" offset: 0 } })");

    send(c, R"(cancel { sha1: "f2" sha1: "zz" })");
    run_until([&] { return events.size() == 4; });
    EXPECT_EQ(events.back(), "cancel f2");
    EXPECT_TRUE(log.has("1 c: cancel for file " + sha1_name_hex("f2") + " requested; removing interest"));
    EXPECT_TRUE(log.has("1 c: cancel for file " + sha1_name_hex("zz") + " requested; removing interest"));
    EXPECT_TRUE(log.has("0 c: no interest in file " + sha1_name_hex("zz") + " found; nothing to remove"));
    assists.assists[1].completion(tn::channel::file::Answer::Clean());

    send(c, R"(assist { pair { sha1: "f1" size: 10 } })");
    run_until([&] { return events.size() == 5; });
    EXPECT_EQ(events.back(), "assist f1 10");
    run_for(10ms);
    c.poll();
    EXPECT_EQ(received(c), std::vector<std::string>{R"(get_file { sha1: "f1" offset: 0 size: 10 })"});
    EXPECT_TRUE(pieces.empty());
}

// A client that fails, disconnects or sends what it must not leaves: an info line with the
// reason, its assists cancelled in SHA-1 order, one departure; verdicts for it are dropped.
TEST_F(file_clients_test, a_client_that_leaves_cancels_its_assists) {
    struct case_t {
        const char* name;
        std::function<void(framed_peer_t&)> end;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"file without chunk", [](framed_peer_t& c) { send(c, R"(file { sha1: "f2" })"); }, "Protocol violation"},
        {"answer from a client", [](framed_peer_t& c) { send(c, R"(answer { })"); }, "Unexpected message"},
        {"no kind", [](framed_peer_t& c) { send(c, ""); }, "Unexpected message"},
        {"disconnect", [](framed_peer_t& c) { c.close(); }, "End of file"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        events.clear();
        assists.assists.clear();
        auto& c = add_client("c");
        auto& other = add_client("other");
        send(c, R"(assist { pair { sha1: "f2" size: 1 } pair { sha1: "f1" size: 1 } })");
        send(other, R"(assist { pair { sha1: "f3" size: 1 } })");
        run_until([&] { return events.size() == 3; });
        row.end(c);
        run_until([&] { return clients->client_count() == 1; });
        EXPECT_EQ(events, (std::vector<std::string>{"assist f2 1", "assist f1 1", "assist f3 1", "cancel f1",
                                                    "cancel f2", "gone"}));
        EXPECT_TRUE(log.contains("1 c: " + row.reason)) << log.dump();
        assists.assists[0].completion(tn::channel::file::Answer::Clean());

        // The other client is untouched.
        assists.assists[2].completion(tn::channel::file::Answer::Unknown());
        other.run_until_received(1);
        EXPECT_EQ(received(other), std::vector<std::string>{R"(answer { pair { sha1: "f3" unknown { } } })"});
        clients->clear();
        log.clear();
    }
}

// `clear` cancels every client's assists and counts each client out, in arrival order; the
// destructor does neither.
TEST_F(file_clients_test, clear_cancels_and_counts_out_the_destructor_does_not) {
    auto& c = add_client("c");
    auto& d = add_client("d");
    send(c, R"(assist { pair { sha1: "b" size: 1 } pair { sha1: "a" size: 1 } })");
    send(d, R"(assist { pair { sha1: "c" size: 1 } })");
    run_until([&] { return events.size() == 3; });
    clients->clear();
    EXPECT_EQ(events, (std::vector<std::string>{"assist b 1", "assist a 1", "assist c 1", "cancel a", "cancel b",
                                                "gone", "cancel c", "gone"}));
    EXPECT_EQ(clients->client_count(), 0u);
    c.run_until([&] { return c.end_of_file; });
    d.run_until([&] { return d.end_of_file; });

    events.clear();
    auto& e = add_client("e");
    send(e, R"(assist { pair { sha1: "e" size: 1 } })");
    run_until([&] { return events.size() == 1; });
    clients.reset();
    EXPECT_EQ(events, std::vector<std::string>{"assist e 1"});
}

// A SHA-1 is 20 bytes: any other length in an assist, a file or a cancel ends the client with
// a protocol violation, its other interests cancelled; 20 bytes pass.
TEST_F(file_clients_test, a_sha1_that_is_not_20_bytes_ends_the_client) {
    struct case_t {
        const char* name;
        std::string kind;  // "assist", "file", "cancel"
        std::size_t size;
        bool ends;
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"empty assist",      "assist", 0,       true},
        {"short assist",      "assist", 19,      true},
        {"long assist",       "assist", 21,      true},
        {"huge assist",       "assist", 1 << 16, true},
        {"short file",        "file",   19,      true},
        {"long file",         "file",   21,      true},
        {"short cancel",      "cancel", 19,      true},
        {"long cancel",       "cancel", 21,      true},
        {"assist of 20",      "assist", 20,      false},
        {"file of 20",        "file",   20,      false},
        {"cancel of 20",      "cancel", 20,      false},
    };
    // clang-format on
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        events.clear();
        auto& c = add_client("c");
        send(c, R"(assist { pair { sha1: "kept" size: 1 } })");
        run_until([&] { return events.size() == 1; });
        Post post;
        const std::string sha1(row.size, 'x');
        if (row.kind == "assist") {
            auto* pair = post.mutable_assist()->add_pair();
            pair->set_sha1(sha1);
            pair->set_size(1);
        } else if (row.kind == "file") {
            post.mutable_file()->set_sha1(sha1);
            post.mutable_file()->mutable_buffer()->set_offset(0);
            post.mutable_file()->mutable_buffer()->set_data("x");
        } else {
            post.mutable_cancel()->add_sha1(sha1);
        }
        log.clear();
        c.send(post);
        // Either outcome ends the wait: the client gone, or the SHA-1 taken and acted on.
        const std::string taken = row.kind == "assist" ? "assist for file "
                                  : row.kind == "file" ? "ignoring chunk of file "
                                                       : "cancel for file ";
        run_until([&] { return clients->client_count() == 0 || log.contains(taken); });
        if (row.ends) {
            ASSERT_EQ(clients->client_count(), 0u) << "the SHA-1 was taken; log:\n" << log.dump();
            EXPECT_EQ(events, (std::vector<std::string>{"assist kept 1", "cancel kept", "gone"}));
            EXPECT_TRUE(log.contains("1 c: Protocol violation")) << log.dump();
        } else {
            ASSERT_EQ(clients->client_count(), 1u) << log.dump();
            EXPECT_TRUE(log.contains(taken + "7878")) << log.dump();
            clients->clear();
        }
        log.clear();
    }
}

// At most max_interests interests per client: each further file of an assist is answered
// unknown at once, without a scan, in one answer; a file already open is not answered; once
// an interest ends there is room again. Another client has its own room.
TEST_F(file_clients_test, interests_beyond_the_limit_are_answered_unknown) {
    const std::size_t limit = clients_t::max_interests;
    auto& c = add_client("c");
    const auto name = [](std::size_t i) { return "n" + std::to_string(i); };
    std::string text = "assist {";
    for (std::size_t i = 0; i < limit + 2; ++i) {
        text += R"( pair { sha1: ")" + name(i) + R"(" size: 1 })";
    }
    send(c, text + R"( pair { sha1: "n0" size: 1 } })");
    // One assist is handled in one turn: its scans start and its refusal is sent together.
    run_until([&] { return assists.assists.size() >= limit; });
    ASSERT_EQ(assists.assists.size(), limit);
    c.run_until_received(1);
    EXPECT_EQ(received(c),
              std::vector<std::string>{R"(answer { pair { sha1: ")" + name(limit) +
                                       R"(" unknown { } } pair { sha1: ")" + name(limit + 1) + R"(" unknown { } } })"});
    EXPECT_TRUE(log.contains("1 c: 2 files over the limit of 1024 open interests; answering unknown"));

    assists.assists[0].completion(tn::channel::file::Answer::Clean());
    send(c, R"(assist { pair { sha1: "again" size: 1 } pair { sha1: "over" size: 1 } })");
    c.run_until_received(3);
    EXPECT_EQ(assists.assists.back().sha1, "again");
    EXPECT_EQ(received(c).back(), R"(answer { pair { sha1: "over" unknown { } } })");

    auto& d = add_client("d");
    send(d, R"(assist { pair { sha1: "d1" size: 1 } })");
    run_until([&] { return assists.assists.back().sha1 == "d1"; });
}

// An interest whose requested piece does not come in time ends with `unknown` and its scan is
// cancelled; an interest with no piece asked, or whose piece came, waits for its verdict.
TEST_F(file_clients_test, an_interest_whose_piece_does_not_come_ends_unknown) {
    clients.emplace(io, assists, clients_t::counters_t{}, 300ms);
    auto& c = add_client("c");
    send(c, R"(assist { pair { sha1: "mute" size: 9 } pair { sha1: "quick" size: 9 } pair { sha1: "idle" size: 9 } })");
    run_until([&] { return assists.assists.size() == 3; });
    get_chunk(0, 0, 9);
    get_chunk(1, 0, 9);
    send(c, R"(file { sha1: "quick" buffer { data: "012345678" offset: 0 } })");
    run_until([&] { return pieces.size() == 1; });

    // The give-up comes in a fraction of this wait; without it the test ends here.
    ASSERT_NO_FATAL_FAILURE(c.run_until([&] { return c.payloads.size() >= 3; }, 10s));
    run_until([&] { return std::count(events.begin(), events.end(), "cancel mute") == 1; });
    c.run_until_received(3);
    EXPECT_EQ(received(c), (std::vector<std::string>{R"(get_file { sha1: "mute" offset: 0 size: 9 })",
                                                     R"(get_file { sha1: "quick" offset: 0 size: 9 })",
                                                     R"(answer { pair { sha1: "mute" unknown { } } })"}));
    EXPECT_TRUE(log.has("1 c: file " + sha1_name_hex("mute") + " not provided in time; answering unknown"));

    // The others are still open: the late piece finds no interest, the verdicts are answered.
    run_for(400ms);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("cancel"); }),
              1);
    send(c, R"(file { sha1: "mute" buffer { data: "012345678" offset: 0 } })");
    assists.assists[1].completion(tn::channel::file::Answer::Clean());
    assists.assists[2].completion(tn::channel::file::Answer::Clean());
    c.run_until_received(5);
    EXPECT_EQ(received(c)[3], R"(answer { pair { sha1: "quick" clean { } } })");
    EXPECT_EQ(received(c)[4], R"(answer { pair { sha1: "idle" clean { } } })");
}

// The wait for pieces starts again with every piece that comes while others are still asked:
// the interest ends `unknown` only once the time has passed since the last piece it got, and
// then within a few multiples of that time.
TEST_F(file_clients_test, each_piece_gives_the_client_the_whole_time_again) {
    const auto timeout = 2s;
    clients.emplace(io, assists, clients_t::counters_t{}, timeout);
    auto& c = add_client("c");
    send(c, R"(assist { pair { sha1: "two" size: 20 } })");
    run_until([&] { return assists.assists.size() == 1; });
    get_chunk(0, 0, 10);
    get_chunk(0, 10, 10);
    const auto asked = std::chrono::steady_clock::now();
    c.run_until_received(2);

    run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        asked + timeout * 4 / 10 - std::chrono::steady_clock::now()));
    const auto piece_sent = std::chrono::steady_clock::now();
    send(c, R"(file { sha1: "two" buffer { data: "0123456789" offset: 0 } })");
    run_until([&] { return pieces.size() == 1 || !events.back().starts_with("assist"); });
    ASSERT_EQ(pieces, std::vector<std::string>{"0 0123456789"}) << log.dump();

    ASSERT_NO_FATAL_FAILURE(run_until([&] { return events.back() == "cancel two"; }, 5 * timeout));
    const auto gave_up = std::chrono::steady_clock::now();
    EXPECT_GE(gave_up - piece_sent, timeout) << "the wait was not started again by the piece";
    c.run_until_received(3);
    EXPECT_EQ(received(c).back(), R"(answer { pair { sha1: "two" unknown { } } })");
    EXPECT_TRUE(log.has("1 c: file " + sha1_name_hex("two") + " not provided in time; answering unknown"));
}

}  // namespace
