// The verdict scanner over the network-check client, the network-check daemon played by the
// test with its own framing, the file's content given by a provider played by the test.
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "tn/service/file/scanner.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tn::channel::file::verdict_t;
using tn::netcheck::netcheck_t;
using tn::service::file::scanner_t;

class link_provider_t : public netcheck_t::link_provider_t {
public:
    std::deque<netcheck_t::link_callback_t> requests;

    void get_netcheck_link(netcheck_t::link_callback_t callback) override { requests.push_back(std::move(callback)); }
};

// The file's content: each request is recorded; with `serve` on it is answered on a later
// turn with `size` bytes, else its completion is kept for the test.
class chunk_provider_t : public tn::channel::file::chunk_provider_t {
public:
    explicit chunk_provider_t(boost::asio::io_context& io) : io_(io) {}

    struct request_t {
        std::uint64_t offset;
        std::uint64_t size;
        bool operator==(const request_t&) const = default;
    };
    std::vector<request_t> requests;
    std::vector<chunk_completion_t> kept;
    std::uint64_t requested_bytes = 0;
    int overlapping = 0;  // requests made while an earlier one was unanswered
    bool serve = true;

    void get_chunk(std::uint64_t offset, std::uint64_t size, chunk_completion_t completion) override {
        requests.push_back({offset, size});
        requested_bytes += size;
        overlapping += unanswered_ > 0 ? 1 : 0;
        ++unanswered_;
        if (!serve) {
            kept.push_back(std::move(completion));
            return;
        }
        boost::asio::post(io_, [this, size, completion = std::move(completion)] {
            --unanswered_;
            completion(nullptr, std::string(size, 'a'));
        });
    }

private:
    boost::asio::io_context& io_;
    int unanswered_ = 0;
};

class file_scanner_test : public ::testing::Test {
public:
    boost::asio::io_context io;
    log_capture_t log;
    link_provider_t links;
    netcheck_t netcheck{io, 52, links};
    std::optional<scanner_t> scanner{std::in_place, netcheck};
    chunk_provider_t content{io};
    std::vector<std::string> verdicts;

    tn::channel::file::verdict_completion_t to_verdicts() {
        return [this](const verdict_t& verdict) { verdicts.push_back(tn::channel::file::verdict_text(verdict)); };
    }

    // Answers the oldest link request with a new connection; the far end is the server.
    framed_peer_t& connect() {
        peers_.push_back(std::make_unique<framed_peer_t>(io));
        auto request = std::move(links.requests.front());
        links.requests.pop_front();
        boost::asio::post(io, [request = std::move(request), stream = peers_.back()->stream()]() mutable {
            request(nullptr, std::move(stream));
        });
        return *peers_.back();
    }

    // What reached the server, a line per message; data shown by its size.
    static std::vector<std::string> received(const framed_peer_t& peer) {
        std::vector<std::string> lines;
        for (const auto& payload : peer.payloads) {
            nc::ClientMessage message;
            EXPECT_TRUE(message.ParseFromString(payload));
            std::string line = nc::ClientMessage::ClientMessageTag_Name(message.tag());
            if (message.has_job_id()) {
                line += " " + std::to_string(message.job_id());
            }
            if (message.has_data()) {
                line += " " + std::to_string(message.data().size());
            }
            lines.push_back(line);
        }
        return lines;
    }

    static void send(framed_peer_t& peer, const std::string& text) {
        nc::ServerMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        peer.send(message);
    }

    // Runs the loop without reading what the client writes to the server.
    void run_unread(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
    }

private:
    std::vector<std::unique_ptr<framed_peer_t>> peers_;
};

// Pieces of at most 32,768 bytes, asked for one at a time in order, each written to the
// server before the next is asked for; the scan is asked once all is written, and RESET
// follows the report. A file of size 0 is one empty piece.
TEST_F(file_scanner_test, a_file_is_read_in_pieces_and_scanned) {
    using request_t = chunk_provider_t::request_t;
    struct case_t {
        std::uint64_t size;
        std::vector<request_t> pieces;
    };
    const std::vector<case_t> cases = {
        {70000, {{0, 32768}, {32768, 32768}, {65536, 4464}}},
        {0, {{0, 0}}},
        {1, {{0, 1}}},
        {32768, {{0, 32768}}},
        {32769, {{0, 32768}, {32768, 1}}},
    };
    auto* peer = static_cast<framed_peer_t*>(nullptr);
    std::uint32_t job_id = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.size);
        content.requests.clear();
        verdicts.clear();
        scanner->assist(row.size, content, to_verdicts());
        if (!peer) {
            peer = &connect();
        }
        std::vector<std::string> expected = {"INIT " + std::to_string(job_id)};
        for (const auto& piece : row.pieces) {
            expected.push_back("DATA_CHUNK " + std::to_string(job_id) + " " + std::to_string(piece.size));
        }
        expected.push_back("SCAN_REQUEST " + std::to_string(job_id));
        const std::size_t hello = job_id == 0 ? 1 : 0;
        peer->run_until_received(hello + expected.size());
        EXPECT_EQ(content.requests, row.pieces);
        EXPECT_EQ(content.overlapping, 0);
        auto lines = received(*peer);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(hello));
        EXPECT_EQ(lines, expected);

        peer->payloads.clear();
        send(*peer, "tag: SCAN_RESPONSE job_id: " + std::to_string(job_id) + R"( scan_report { object: "o" })");
        peer->run_until_received(1);
        EXPECT_EQ(received(*peer), std::vector<std::string>{"RESET " + std::to_string(job_id)});
        EXPECT_EQ(verdicts, std::vector<std::string>{"clean"});
        EXPECT_EQ(scanner->job_count(), 0u);
        peer->payloads.clear();
        ++job_id;
    }
}

// The report gives the verdict: the first virus in pre-order (a report before its items)
// detects, else a scan error anywhere is unknown, else clean without fingerprints.
TEST(file_report_verdict, first_virus_then_scan_error_then_clean) {
    struct case_t {
        const char* name;
        const char* report;
        const char* verdict;
    };
    const std::vector<case_t> cases = {
        {"clean", R"(object: "o")", "clean"},
        {"virus at the top", R"(object: "o" virus { type: 1 name: "a" } virus { type: 1 name: "b" })", "detect a"},
        {"error at the top, virus nested", R"(object: "o" error: 7 item { object: "i" virus { type: 1 name: "n" } })",
         "detect n"},
        {"two items with viruses",
         R"(object: "o" item { object: "1" virus { type: 1 name: "first" } virus { type: 1 name: "x" } }
            item { object: "2" virus { type: 1 name: "second" } })",
         "detect first"},
        {"depth before the next sibling",
         R"(object: "o" item { object: "1" item { object: "1.1" virus { type: 1 name: "deep" } } }
            item { object: "2" virus { type: 1 name: "shallow" } })",
         "detect deep"},
        {"the report before its items",
         R"(object: "o" virus { type: 1 name: "top" } item { object: "1" virus { type: 1 name: "i" } })", "detect top"},
        {"error at the top", R"(object: "o" error: 7)", "unknown"},
        {"nested error", R"(object: "o" item { object: "1" } item { object: "2" item { object: "2.1" error: 3 } })",
         "unknown"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        vl::ScanReport report;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.report, &report));
        const auto verdict = tn::service::file::verdict_of_report(report);
        EXPECT_EQ(tn::channel::file::verdict_text(verdict), row.verdict);
        if (const auto* clean = boost::get<tn::channel::file::Answer::Clean>(&verdict)) {
            EXPECT_EQ(clean->fingerprint_size(), 0);
        }
    }
}

// A failed piece, a failed job (no link, an ALARM, a lost link) give unknown; a job's failure
// is logged. Nothing is left behind in the scanner.
TEST_F(file_scanner_test, failures_give_unknown) {
    // No link to be had: every waiting file.
    scanner->assist(10, content, to_verdicts());
    scanner->assist(20, content, to_verdicts());
    auto request = std::move(links.requests.front());
    links.requests.pop_front();
    request(std::make_exception_ptr(std::runtime_error("Cannot connect to /n: Connection refused")), nullptr);
    EXPECT_EQ(verdicts, (std::vector<std::string>{"unknown", "unknown"}));
    EXPECT_EQ(log.count(tn::util::log_level_t::error, "Netcheck: Cannot connect to /n: Connection refused"), 2);
    EXPECT_EQ(scanner->job_count(), 0u);

    // A piece the client cannot give: RESET at once, no scan.
    verdicts.clear();
    content.serve = false;
    scanner->assist(10, content, to_verdicts());
    auto& peer = connect();
    peer.run_until_received(2);
    std::exchange(content.kept, {}).front()(std::make_exception_ptr(std::runtime_error("gone")), "");
    peer.run_until_received(3);
    EXPECT_EQ(received(peer), (std::vector<std::string>{"HELLO", "INIT 2", "RESET 2"}));
    EXPECT_EQ(verdicts, std::vector<std::string>{"unknown"});

    // An ALARM for the job, then a lost link for another.
    verdicts.clear();
    content.serve = true;
    scanner->assist(1, content, to_verdicts());
    scanner->assist(1, content, to_verdicts());
    peer.run_until_received(9);  // INIT, DATA_CHUNK and SCAN_REQUEST for each
    send(peer, R"(tag: ALARM job_id: 3 error { code: 45 what: "Alarm for job 3" })");
    peer.run_until([&] { return verdicts.size() == 1; });
    EXPECT_TRUE(log.has("4 Netcheck: Alarm for job 3")) << log.dump();
    peer.close();
    peer.run_until([&] { return verdicts.size() == 2; });
    EXPECT_EQ(verdicts, (std::vector<std::string>{"unknown", "unknown"}));
    EXPECT_EQ(scanner->job_count(), 0u);
}

// A cancelled file, or a destroyed scanner, sends RESET and delivers no verdict; a piece that
// comes after the cancel is dropped.
TEST_F(file_scanner_test, cancel_resets_the_job_and_drops_late_pieces) {
    content.serve = false;
    const auto first = scanner->assist(70000, content, to_verdicts());
    scanner->assist(5, content, to_verdicts());
    auto& peer = connect();
    peer.run_until_received(3);
    scanner->cancel(first);
    content.kept.front()(nullptr, std::string(32768, 'a'));
    peer.run_until_received(4);
    peer.run_for(20ms);
    EXPECT_EQ(received(peer), (std::vector<std::string>{"HELLO", "INIT 0", "INIT 1", "RESET 0"}));

    scanner.reset();
    content.kept.back()(nullptr, "bytes");
    peer.run_until_received(5);
    peer.run_for(20ms);
    EXPECT_EQ(received(peer).back(), "RESET 1");
    EXPECT_EQ(peer.payloads.size(), 5u);
    EXPECT_TRUE(verdicts.empty());
}

// A server that does not read: the scanner asks for no more than the socket's buffers take,
// however large the file; once the server reads, the rest follows and the scan is asked.
TEST_F(file_scanner_test, a_server_that_does_not_read_holds_up_the_reading) {
    constexpr std::uint64_t size = 16 << 20;
    scanner->assist(size, content, to_verdicts());
    auto& peer = connect();
    run_unread(300ms);
    const auto held = content.requested_bytes;
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, 2u << 20) << "bytes asked for while the server read nothing";
    run_unread(100ms);
    EXPECT_EQ(content.requested_bytes, held) << "the reading went on";

    peer.run_until(
        [&] {
            nc::ClientMessage last;
            return !peer.payloads.empty() && last.ParseFromString(peer.payloads.back()) &&
                   last.tag() == nc::ClientMessage::SCAN_REQUEST;
        },
        20s);
    EXPECT_EQ(content.requested_bytes, size);
    EXPECT_EQ(content.overlapping, 0);
}

}  // namespace
