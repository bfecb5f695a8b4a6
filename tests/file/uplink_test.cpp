// The asking side of the file channel: the uplink against a scripted provider and a framed
// peer playing the uplink node, and the remote scanner over real files.
#include "support/framed_peer.hpp"
#include "support/temp_dir.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/channel/file/protocol.pb.h"
#include "tn/channel/file/remote_scanner.hpp"
#include "tn/channel/file/uplink.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tn::channel::file;
using tn::channel::channel_provider_t;

// Keeps each channel request instead of answering it, so a test decides when and how a request
// ends by calling the stored callback. The list is borrowed from the fixture and outlives a
// replaced provider, so a callback handed to an old provider can still be called late.
struct scripted_provider_t : channel_provider_t {
    std::vector<callback_t>* requests;
    explicit scripted_provider_t(std::vector<callback_t>* list) : requests(list) {}
    void get_channel(callback_t callback) override { requests->push_back(std::move(callback)); }
};

// A file's content held in memory; reading past its end fails.
struct memory_content_t : uplink_t::content_t {
    std::string bytes;
    explicit memory_content_t(std::string b) : bytes(std::move(b)) {}
    std::string read(std::uint64_t offset, std::uint64_t size) override {
        if (offset + size > bytes.size()) {
            // This is how a test makes content unreadable: with bytes emptied while 100 were
            // announced, a request for 3 bytes at offset 0 gives 0 + 3 > 0 and throws.
            throw std::runtime_error("short file");
        }
        return bytes.substr(offset, size);
    }
};

// The error wins: when one is set the verdict is not looked at.
std::string outcome(std::exception_ptr error, const verdict_t& verdict) {
    return error ? "error " + tn::util::exception_message(error) : verdict_text(verdict);
}

struct uplink_fixture : ::testing::Test {
    boost::asio::io_context io;
    uplink_t uplink{io};
    // Entries are never removed, so the index is the order of the requests over the whole test,
    // across providers: requests[3] is the fourth one made.
    std::vector<channel_provider_t::callback_t> requests;
    std::vector<std::string> answers;  // "name: outcome" in the order the callbacks ran
    std::unique_ptr<framed_peer_t> peer;
    // Handed to the uplink by ask(), and changed by some tests between asks to decide what a read
    // yields.
    memory_content_t content{std::string(100, 'x')};

    void install_provider() { uplink.set_provider(std::make_unique<scripted_provider_t>(&requests)); }

    // The size is what gets announced, not what the content holds. The default matches the
    // fixture's 100 bytes; tests pass another value to set the two apart.
    uplink_t::request_id_t ask(const std::string& name, const std::string& sha1, std::uint64_t size = 100) {
        return uplink.ask(sha1, size, content, [this, name](std::exception_ptr error, const verdict_t& verdict) {
            answers.push_back(name + ": " + outcome(error, verdict));
        });
    }

    // Answers the given stored request with a null error and the stream of a new peer. The peer
    // before it is replaced, so payload counts start again from zero with each channel.
    void give_channel(std::size_t request = 0) {
        peer = std::make_unique<framed_peer_t>(io);
        requests.at(request)(nullptr, peer->stream());
    }

    // Turns the i-th message still held by the peer into one line of protobuf text, so that a
    // whole message is compared at once, absent fields included. The check is EXPECT because
    // gtest's fatal assertions need a function returning void.
    std::string received(std::size_t i) {
        Post post;
        EXPECT_TRUE(post.ParseFromString(peer->payloads.at(i)));
        return post.ShortDebugString();
    }

    // Builds the uplink node's message from protobuf text; text that does not parse ends this
    // helper before anything is sent.
    void send(const std::string& text) {
        Post post;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &post)) << text;
        peer->send(post);
    }

    void run() {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running a handler. poll() runs just what is ready and does not wait.
        io.restart();
        io.poll();
    }
};

TEST_F(uplink_fixture, no_provider_fails_every_request_after_ask_returned) {
    ask("a", "A");
    ask("b", "B");
    // Nothing has run the io_context yet, so an answer here would mean that ask() called back into
    // its caller.
    EXPECT_TRUE(answers.empty());
    run();
    EXPECT_EQ(answers, (std::vector<std::string>{"a: error No uplink configured", "b: error No uplink configured"}));
}

TEST_F(uplink_fixture, requests_for_one_file_share_an_interest_and_its_answer) {
    install_provider();
    ask("a1", "A");
    ask("b", "B", 7);
    ask("a2", "A");
    // Three asks before there is a channel make one channel request; the files wait and go out
    // together in one assist, with a2 adding no second pair for A.
    ASSERT_EQ(requests.size(), 1u);
    give_channel();
    peer->run_until_received(1);
    EXPECT_EQ(received(0), "assist { pair { sha1: \"A\" size: 100 } pair { sha1: \"B\" size: 7 } }");

    // On the open channel a new file is assisted at once, a known one not again.
    ask("c", "C", 0);
    ask("b2", "B", 7);
    peer->run_until_received(2);
    EXPECT_EQ(received(1), "assist { pair { sha1: \"C\" size: 0 } }");

    // Z was never asked for: its pair is skipped and the rest of the answer still counts. A's pair
    // answers both a1 and a2, hence two answers.
    send("answer { pair { sha1: \"A\" detect { name: \"EICAR-Test-File\" } } pair { sha1: \"Z\" clean {} } }");
    peer->run_until([&] { return answers.size() == 2; });
    send("answer { pair { sha1: \"B\" clean {} } pair { sha1: \"C\" unknown {} } }");
    // Two answers from before, then b and b2 from B's pair and c from C's: five.
    peer->run_until([&] { return answers.size() == 5; });
    EXPECT_EQ(answers, (std::vector<std::string>{"a1: detect EICAR-Test-File", "a2: detect EICAR-Test-File", "b: clean",
                                                 "b2: clean", "c: unknown"}));
    EXPECT_EQ(peer->payloads.size(), 2u);
}

TEST_F(uplink_fixture, the_last_cancel_of_a_file_tells_the_uplink_node) {
    install_provider();
    const auto first = ask("a1", "A");
    const auto second = ask("a2", "A");
    give_channel();
    peer->run_until_received(1);
    uplink.cancel(first);
    // That nothing is sent cannot be waited for by a condition, so the peer is given a short time
    // in which a wrong cancel would show up.
    peer->run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(peer->payloads.size(), 1u);
    uplink.cancel(second);
    uplink.cancel(second);  // already gone: nothing more
    peer->run_until_received(2);
    EXPECT_EQ(received(1), "cancel { sha1: \"A\" }");
    // A late answer for it is ignored; no callback ran.
    send("answer { pair { sha1: \"A\" clean {} } }");
    peer->run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(peer->payloads.size(), 2u);
}

TEST_F(uplink_fixture, pieces_are_served_and_requests_out_of_bounds_are_refused) {
    struct case_t {
        const char* name;
        std::string get_file;
        std::string reply;
        // Whether the refusal also fails the waiting ask. A request for a file nobody asked about
        // leaves the interest in A alone.
        bool ends_interest;
    };
    const std::string piece_of_max = std::to_string(uplink_t::max_piece_size + 1);
    // The bounds are offset and size against the announced 100: 100 + 0 just fits, 98 + 3 = 101
    // does not. In the overflow row 18446744073709551615 + 2 wraps to 1 in 64 bits, so a plain sum
    // would seem to fit.
    const std::vector<case_t> cases = {
        {"first piece", "sha1: \"A\" offset: 0 size: 3", "file { sha1: \"A\" buffer { data: \"xxx\" offset: 0 } }",
         false},
        {"empty piece at the end", "sha1: \"A\" offset: 100 size: 0",
         "file { sha1: \"A\" buffer { data: \"\" offset: 100 } }", false},
        {"unknown file", "sha1: \"Q\" offset: 0 size: 1", "file { sha1: \"Q\" error: NOT_AVAILABLE }", false},
        {"past the announced size", "sha1: \"A\" offset: 98 size: 3", "file { sha1: \"A\" error: NOT_AVAILABLE }",
         true},
        {"offset overflow", "sha1: \"A\" offset: 18446744073709551615 size: 2",
         "file { sha1: \"A\" error: NOT_AVAILABLE }", true},
        {"too large a piece", "sha1: \"A\" offset: 0 size: " + piece_of_max,
         "file { sha1: \"A\" error: NOT_AVAILABLE }", true},
        {"content cannot be read", "sha1: \"A\" offset: 0 size: 3", "file { sha1: \"A\" error: NOT_AVAILABLE }", true},
    };
    install_provider();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        answers.clear();
        // The last row empties the content while 100 bytes stay announced, so the request passes
        // the bounds and fails in the read itself.
        content.bytes = i + 1 == cases.size() ? "" : std::string(100, 'x');
        ask("a", "A");
        // The first row opens the channel; later rows reuse it, and their ask sends its assist
        // straight away.
        if (!peer) {
            give_channel();
        }
        // Payloads pile up over the rows. Each row adds two: its assist at index before and the
        // reply at before + 1.
        const std::size_t before = peer->payloads.size();
        peer->run_until_received(before + 1);  // the assist
        send("get_file { " + cases[i].get_file + " }");
        peer->run_until_received(before + 2);
        EXPECT_EQ(received(before + 1), cases[i].reply);
        run();
        if (cases[i].ends_interest) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].rfind("a: error ", 0), 0u) << answers[0];
        } else {
            EXPECT_TRUE(answers.empty());
            // Ends the interest in A. Were it left open, the next row's ask would join it, and the
            // assist that row waits for would not come.
            send("answer { pair { sha1: \"A\" clean {} } }");
            peer->run_until([&] { return answers.size() == 1; });
        }
    }
}

// What is read for the uplink node is bounded by the size the file was announced with and by
// the piece limit, whatever more the content could give: here it always holds more.
TEST_F(uplink_fixture, pieces_are_bounded_by_the_announced_size_and_the_limit_not_by_the_content) {
    const std::uint64_t limit = uplink_t::max_piece_size;
    // More than any row announces, so no read can run short and a refusal can come only from the
    // bounds.
    content.bytes = std::string(2 * limit + 10, 'x');
    struct case_t {
        const char* name;
        std::uint64_t announced;
        std::uint64_t offset;
        std::uint64_t size;
        bool served;
    };
    // At the edges, limit + limit equals the announced 2 * limit and is served, while 101 + 0
    // exceeds 100 and is refused though it asks for no bytes.
    const std::vector<case_t> cases = {
        {"a piece of the limit", 2 * limit, 0, limit, true},
        {"one byte over the limit", 2 * limit, 0, limit + 1, false},
        {"the limit up to the announced end", 2 * limit, limit, limit, true},
        {"past the announced size", 100, 98, 3, false},
        {"an empty piece after the announced end", 100, 101, 0, false},
        {"an empty piece at the announced end", 100, 100, 0, true},
    };
    install_provider();
    for (const case_t& row : cases) {
        SCOPED_TRACE(row.name);
        answers.clear();
        ask("a", "A", row.announced);
        if (!peer) {
            give_channel();
        }
        const std::size_t before = peer->payloads.size();
        // A fatal failure inside a helper only leaves that helper; the wrapper ends the test too,
        // before a missing payload is indexed below.
        ASSERT_NO_FATAL_FAILURE(peer->run_until_received(before + 1));  // the assist
        send("get_file { sha1: \"A\" offset: " + std::to_string(row.offset) + " size: " + std::to_string(row.size) +
             " }");
        ASSERT_NO_FATAL_FAILURE(peer->run_until_received(before + 2));
        Post reply;
        ASSERT_TRUE(reply.ParseFromString(peer->payloads.at(before + 1)));
        ASSERT_TRUE(reply.has_file());
        if (row.served) {
            EXPECT_FALSE(reply.file().has_error());
            EXPECT_EQ(reply.file().buffer().offset(), row.offset);
            EXPECT_EQ(reply.file().buffer().data().size(), row.size);
            send("answer { pair { sha1: \"A\" clean {} } }");
            ASSERT_NO_FATAL_FAILURE(peer->run_until([&] { return answers.size() == 1; }));
        } else {
            EXPECT_EQ(reply.file().error(), NOT_AVAILABLE);
            EXPECT_FALSE(reply.file().has_buffer());
            run();
            ASSERT_EQ(answers.size(), 1u);
            // The wording tells a refusal by the bounds from a failed read, which would also end
            // in an error.
            EXPECT_EQ(answers[0].rfind("a: error Uplink asked for piece (", 0), 0u) << answers[0];
        }
    }
}

TEST_F(uplink_fixture, failures_end_every_request_and_the_next_ask_requests_again) {
    install_provider();
    ask("1", "A");
    requests[0](std::make_exception_ptr(channel_provider_t::error_t("Cannot connect to 127.0.0.1:9")), nullptr);
    // No run() in between: the waiting callbacks are called from within the provider's callback.
    EXPECT_EQ(answers, (std::vector<std::string>{"1: error Cannot connect to 127.0.0.1:9"}));

    ask("2", "A");
    ASSERT_EQ(requests.size(), 2u);
    give_channel(1);
    peer->run_until_received(1);
    send("answer { pair { sha1: \"A\" } }");  // a pair without a verdict breaks the channel
    peer->run_until([&] { return answers.size() == 2; });
    EXPECT_EQ(answers[1], "2: error Protocol violation");

    ask("3", "A");
    // A broken channel is not used again, and it is the next ask, not the failure, that requests a
    // new one.
    ASSERT_EQ(requests.size(), 3u);
    give_channel(2);
    peer->run_until_received(1);
    peer->close();
    peer->run_until([&] { return answers.size() == 3; });
    EXPECT_EQ(answers[2].rfind("3: error ", 0), 0u) << answers[2];

    ask("4", "A");
    ASSERT_EQ(requests.size(), 4u);
    install_provider();  // a new provider cancels what waits and requests nothing
    // Checked without run(): the cancelled callback has run by the time set_provider() returns.
    EXPECT_EQ(answers.back(), "4: error Canceled");
    requests[3](nullptr, std::make_unique<framed_peer_t>(io)->stream());  // too late: dropped
    EXPECT_EQ(requests.size(), 4u);
}

TEST_F(uplink_fixture, destruction_calls_no_callback) {
    auto doomed = std::make_unique<uplink_t>(io);
    bool called = false;
    doomed->ask("A", 1, content, [&](std::exception_ptr, const verdict_t&) { called = true; });
    // This uplink has no provider, so its ask is bound to fail once the io_context runs.
    // Destruction comes first and must drop that pending failure as well.
    doomed.reset();
    run();
    EXPECT_FALSE(called);
}

TEST_F(uplink_fixture, remote_scanner_judges_a_file_by_its_digest_and_serves_its_pieces) {
    temp_dir_t dir;
    const std::string abc = dir.write("abc", "abc");
    install_provider();
    // Held by pointer so that it can be destroyed before the uplink at the end of the test.
    auto scanner = std::make_unique<remote_scanner_t>(io, uplink);
    std::vector<std::string> verdicts;
    const auto record = [&](std::exception_ptr error, const verdict_t& verdict) {
        verdicts.push_back(outcome(error, verdict));
    };
    scanner->scan(abc, record);
    scanner->scan(abc, record);
    scanner->scan((dir.path() / "missing").string(), record);
    scanner->scan(dir.path().string(), record);  // a directory is not read
    EXPECT_TRUE(verdicts.empty());
    run();
    // The two failing scans end without a channel; both scans of abc still wait for one.
    ASSERT_EQ(verdicts.size(), 2u);
    EXPECT_NE(verdicts[0].find("No such file"), std::string::npos) << verdicts[0];
    EXPECT_EQ(verdicts[1], "error Not a regular file");

    give_channel();
    peer->run_until_received(1);
    // The 20 digest bytes as protobuf text prints them, unprintable ones in octal: \251 is the
    // 0xa9 that starts the raw digest below. Both scans share this one pair.
    const std::string sha1_of_abc = "\\251\\231>6G\\006\\201j\\272>%qxP\\302l\\234\\320\\330\\235";
    EXPECT_EQ(received(0), "assist { pair { sha1: \"" + sha1_of_abc + "\" size: 3 } }");
    Post get_file;
    get_file.mutable_get_file()->set_sha1(std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2"
                                                      "\x6c\x9c\xd0\xd8\x9d"));
    // Two bytes from offset 1 end exactly at the file's size of 3 and give "bc".
    get_file.mutable_get_file()->set_offset(1);
    get_file.mutable_get_file()->set_size(2);
    peer->send(get_file);
    peer->run_until_received(2);
    EXPECT_EQ(received(1), "file { sha1: \"" + sha1_of_abc + "\" buffer { data: \"bc\" offset: 1 } }");
    Post answer;
    *answer.mutable_answer()->add_pair() = answer_pair(get_file.get_file().sha1(), Answer::Detect());
    answer.mutable_answer()->mutable_pair(0)->mutable_detect()->set_name("EICAR-Test-File");
    peer->send(answer);
    // Two failures from before plus both scans of abc, answered by one pair.
    peer->run_until([&] { return verdicts.size() == 4; });
    EXPECT_EQ(verdicts[2], "detect EICAR-Test-File");
    EXPECT_EQ(verdicts[3], "detect EICAR-Test-File");

    // A scan still waiting when the scanner goes is cancelled at the uplink node, silently.
    scanner->scan(abc, record);
    // The earlier answer ended the interest in abc, so this scan announces it anew. Waiting for
    // that assist makes sure there is something to cancel when the scanner goes.
    peer->run_until_received(3);
    scanner.reset();
    peer->run_until_received(4);
    EXPECT_EQ(received(3), "cancel { sha1: \"" + sha1_of_abc + "\" }");
    // Gives a callback left behind by the destroyed scanner its chance to run; the count must stay
    // at four.
    run();
    EXPECT_EQ(verdicts.size(), 4u);
}

}  // namespace
