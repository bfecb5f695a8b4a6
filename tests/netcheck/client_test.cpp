// The network-check client over socket pairs from a provider played by the test, the server
// played by the test with its own framing, the idle checks made when the test fires them.
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "support/loop_escape.hpp"
#include "support/manual_wait_timer.hpp"
#include "tn/netcheck/netcheck.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tn::netcheck::netcheck_t;

class provider_t : public netcheck_t::link_provider_t {
public:
    std::deque<netcheck_t::link_callback_t> requests;
    int calls = 0;

    void get_netcheck_link(netcheck_t::link_callback_t callback) override {
        ++calls;
        requests.push_back(std::move(callback));
    }
};

// The owner of a job: appends what happens to it to a shared list.
class owner_t : public netcheck_t::job_delegate_t {
public:
    owner_t(std::string name, std::vector<std::string>& events) : name_(std::move(name)), events_(events) {}
    void on_job_error(std::exception_ptr error) override { events_.push_back(name_ + " error: " + error_text(error)); }

    std::function<void(vl::ScanReport)> report_to_events() {
        return [this](vl::ScanReport report) { events_.push_back(name_ + " report: " + report.ShortDebugString()); };
    }

private:
    std::string name_;
    std::vector<std::string>& events_;
};

class netcheck_client_test : public ::testing::Test {
public:
    static constexpr auto idle_time = 300ms;

    boost::asio::io_context io;
    provider_t provider;
    std::shared_ptr<wait_script_t> idle = std::make_shared<wait_script_t>();
    std::unique_ptr<netcheck_t> client = make_client();
    std::vector<std::unique_ptr<framed_peer_t>> peers;
    std::vector<std::string> events;
    owner_t a{"a", events}, b{"b", events}, c{"c", events};

    std::unique_ptr<netcheck_t> make_client() {
        return std::make_unique<netcheck_t>(io, 52, provider, idle_time,
                                            std::make_unique<manual_wait_timer_t>(io, idle));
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

    // A linked client: the link is up and HELLO has arrived.
    framed_peer_t& linked() {
        const auto job = client->start_job(a);
        auto& peer = connect();
        peer.run_until_received(2);
        client->cancel_job(job);
        peer.run_until_received(3);
        peer.payloads.clear();
        return peer;
    }

    void run_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
        }
        ASSERT_TRUE(condition()) << "timed out";
    }

    // What reached the server, one text line per message.
    static std::vector<std::string> received(const framed_peer_t& peer) {
        std::vector<std::string> lines;
        for (const auto& payload : peer.payloads) {
            nc::ClientMessage message;
            EXPECT_TRUE(message.ParseFromString(payload));
            lines.push_back(message.ShortDebugString());
        }
        return lines;
    }

    static void send(framed_peer_t& peer, const std::string& text) {
        nc::ServerMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        peer.send(message);
    }
};

// Ids go up from 0 and skip the ids in use; an id freed by a cancel is not handed out again at
// once, so a late answer for the cancelled job is dropped instead of reaching the new job.
TEST_F(netcheck_client_test, job_ids_move_forward_past_freed_ones) {
    auto& peer = linked();  // job 0 came and went
    const auto j1 = client->start_job(a);
    const auto j2 = client->start_job(b);
    EXPECT_EQ(j1.id, 1u);
    EXPECT_EQ(j2.id, 2u);
    client->scan(j1, {}, a.report_to_events());
    client->cancel_job(j1);
    const auto j3 = client->start_job(c);
    EXPECT_EQ(j3.id, 3u);
    client->scan(j3, {}, c.report_to_events());
    peer.run_until_received(6);
    EXPECT_EQ(received(peer),
              (std::vector<std::string>{"tag: INIT job_id: 1", "tag: INIT job_id: 2",
                                        "tag: SCAN_REQUEST job_id: 1 scan_options { }", "tag: RESET job_id: 1",
                                        "tag: INIT job_id: 3", "tag: SCAN_REQUEST job_id: 3 scan_options { }"}));

    // The cancelled job's report arrives late; then the new job's own.
    send(peer, R"(tag: SCAN_RESPONSE job_id: 1 scan_report { object: "infected" virus { type: 1 name: "v" } })");
    send(peer, R"(tag: SCAN_RESPONSE job_id: 3 scan_report { object: "clean" })");
    peer.run_until([&] { return !events.empty(); });
    peer.run_for(20ms);
    EXPECT_EQ(events, std::vector<std::string>{R"(c report: object: "clean")"});

    // The handle of the cancelled job designates nothing, even once its id is in use again.
    client->cancel_job(j1);
    client->cancel_job(j2);
    client->cancel_job(j3);
    peer.run_until_received(8);
    EXPECT_EQ(received(peer).back(), "tag: RESET job_id: 3");
}

// What was given before the link existed goes out once it is up: HELLO, then per job in id
// order INIT, its data in order and its scan request. A job cancelled before sends nothing.
// `done` waits for the data to be written; for data dropped with its job it comes at once.
TEST_F(netcheck_client_test, work_before_the_link_is_replayed_in_order) {
    std::vector<std::string> done;
    const auto j0 = client->start_job(a);
    const auto j1 = client->start_job(b);
    const auto j2 = client->start_job(c);
    client->send_data(j0, "x1", [&] { done.push_back("x1"); });
    client->send_data(j1, "y1", [&] { done.push_back("y1"); });
    client->send_data(j2, "z1", [&] { done.push_back("z1"); });
    client->send_data(j0, "x2", [&] { done.push_back("x2"); });
    nc::ScanOptions options;
    options.set_cure(true);
    client->scan(j0, options, a.report_to_events());
    client->cancel_job(j2);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(provider.calls, 1);
    run_until([&] { return done.size() == 1; });
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(done, std::vector<std::string>{"z1"});

    auto& peer = connect();
    peer.run_until_received(6);
    peer.run_until([&] { return done.size() == 4; });
    peer.run_for(20ms);
    EXPECT_EQ(done, (std::vector<std::string>{"z1", "x1", "x2", "y1"}));
    EXPECT_EQ(received(peer),
              (std::vector<std::string>{
                  "tag: HELLO origin: 52 origin_pid: " + std::to_string(::getpid()) + " flow_control: false",
                  "tag: INIT job_id: 0", R"(tag: DATA_CHUNK job_id: 0 data: "x1")",
                  R"(tag: DATA_CHUNK job_id: 0 data: "x2")", "tag: SCAN_REQUEST job_id: 0 scan_options { cure: true }",
                  "tag: INIT job_id: 1", R"(tag: DATA_CHUNK job_id: 1 data: "y1")"}));
}

// Every surprise from the server fails every job, in id order, and closes the link; answers
// for jobs that do not exist are dropped.
TEST_F(netcheck_client_test, protocol_surprises_fail_every_job) {
    struct case_t {
        const char* name;
        std::string message;
        std::string error;
    };
    const std::vector<case_t> cases = {
        {"second report", R"(tag: SCAN_RESPONSE job_id: 1 scan_report { object: "o" })",
         "Unexpected scan response [vl.Error:12]"},
        {"report without scan", R"(tag: SCAN_RESPONSE job_id: 2 scan_report { object: "o" })",
         "Unexpected scan response [vl.Error:12]"},
        {"data response", "tag: GET_DATA_RESPONSE job_id: 2 data_size: 1", "Unexpected data response [vl.Error:12]"},
        {"data chunk", R"(tag: DATA_CHUNK job_id: 1 data: "d")", "Unexpected data chunk [vl.Error:12]"},
        {"window", "tag: ADJUST_WINDOW window_change: 1", "Unexpected window adjustment [vl.Error:12]"},
        {"missing field", "tag: ALARM job_id: 1",
         "message nc.ServerMessage tagged ALARM does not have field error set [vl.Error:12]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        client = make_client();
        provider.requests.clear();
        events.clear();
        auto& peer = linked();
        const auto j1 = client->start_job(a);
        const auto j2 = client->start_job(b);
        client->scan(j1, {}, a.report_to_events());
        peer.run_until_received(3);
        // Dropped: jobs that do not exist.
        send(peer, R"(tag: SCAN_RESPONSE job_id: 77 scan_report { object: "o" })");
        send(peer, R"(tag: DATA_CHUNK job_id: 77 data: "d")");
        send(peer, "tag: GET_DATA_RESPONSE job_id: 77 data_size: 1");
        send(peer, R"(tag: ALARM job_id: 77 error { code: 1 })");
        send(peer, R"(tag: SCAN_RESPONSE job_id: 1 scan_report { object: "o" })");
        peer.run_until([&] { return !events.empty(); });
        send(peer, row.message);
        peer.run_until([&] { return peer.end_of_file; });
        EXPECT_EQ(events, (std::vector<std::string>{R"(a report: object: "o")", "a error: " + row.error,
                                                    "b error: " + row.error}));
        // Their cancels are ignored; the next job asks for a new link.
        client->cancel_job(j1);
        client->cancel_job(j2);
        const int calls = provider.calls;
        client->start_job(c);
        EXPECT_EQ(provider.calls, calls + 1);
    }
}

// An ALARM fails its job alone, with the alarm's code and text; the link stays.
TEST_F(netcheck_client_test, an_alarm_fails_its_job_only) {
    auto& peer = linked();
    const auto j1 = client->start_job(a);
    const auto j2 = client->start_job(b);
    client->scan(j1, {}, a.report_to_events());
    client->scan(j2, {}, b.report_to_events());
    peer.run_until_received(4);
    send(peer, R"(tag: ALARM job_id: 1 error { code: 45 what: "Alarm for job 1" })");
    send(peer, R"(tag: SCAN_RESPONSE job_id: 2 scan_report { object: "o" })");
    peer.run_until([&] { return events.size() == 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"a error: Alarm for job 1 [vl.Error:45]", R"(b report: object: "o")"}));
    client->cancel_job(j1);  // gone: no RESET
    client->cancel_job(j2);
    peer.run_until_received(5);
    peer.run_for(20ms);
    EXPECT_EQ(received(peer).back(), "tag: RESET job_id: 2");
    EXPECT_EQ(peer.payloads.size(), 5u);
    EXPECT_FALSE(peer.end_of_file);
}

// The idle check runs every idle time after the link came up: it keeps the link while jobs
// exist and closes it at the first check without jobs, not at the cancel before it; the next
// job makes a new link.
TEST_F(netcheck_client_test, the_link_closes_at_the_first_idle_check_without_jobs) {
    const auto j0 = client->start_job(a);
    EXPECT_FALSE(idle->armed());  // no link, no check
    auto& peer = connect();
    peer.run_until_received(2);
    ASSERT_TRUE(idle->armed());
    EXPECT_EQ(idle->duration, idle_time);
    for (int check = 1; check <= 2; ++check) {
        SCOPED_TRACE(check);
        idle->fire();  // finds the job
        peer.run_for(20ms);
        EXPECT_FALSE(peer.end_of_file);
        ASSERT_TRUE(idle->armed());
        EXPECT_EQ(idle->duration, idle_time);
    }
    client->cancel_job(j0);
    peer.run_until_received(3);
    peer.run_for(20ms);
    EXPECT_FALSE(peer.end_of_file);
    EXPECT_EQ(idle->arms, 3);  // the cancel did not move the next check

    idle->fire();
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_FALSE(idle->armed());

    client->start_job(b);
    ASSERT_EQ(provider.calls, 2);
    auto& second = connect();
    second.run_until_received(2);
    EXPECT_EQ(received(second)[1], "tag: INIT job_id: 1");
    EXPECT_TRUE(idle->armed());
    EXPECT_EQ(idle->arms, 4);
}

// An idle check whose wait completes with an error other than a cancel throws that error out
// of the event loop, which stops the daemon with that line; the client fails no job and
// keeps the link until it is destroyed. A cancelled wait does nothing.
TEST_F(netcheck_client_test, a_failed_idle_wait_stops_the_event_loop) {
    for (const auto& row : failed_waits("Netcheck: idle timer")) {
        SCOPED_TRACE(row.name);
        client = make_client();
        provider.requests.clear();
        events.clear();
        client->start_job(a);
        auto& peer = connect();
        peer.run_until_received(2);
        const int arms = idle->arms;
        boost::asio::post(io, [&] { idle->fire(row.error); });
        EXPECT_EQ(escaped_from_loop([&] { peer.run_for(20ms); }), row.escaped);
        peer.run_for(20ms);
        EXPECT_FALSE(peer.end_of_file);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(idle->arms, arms);  // no check follows
        client.reset();
        peer.run_until([&] { return peer.end_of_file; });
    }
}

// A link that failed is followed by a new one at the next job, with a full idle time of its
// own; failures to get a link fail every waiting job.
TEST_F(netcheck_client_test, a_new_link_after_a_failure_works) {
    client->start_job(a);
    client->start_job(b);
    auto request = std::move(provider.requests.front());
    provider.requests.pop_front();
    request(std::make_exception_ptr(std::runtime_error("Cannot connect to /n: refused")), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"a error: Cannot connect to /n: refused",
                                                "b error: Cannot connect to /n: refused"}));
    events.clear();

    client->start_job(a);
    auto& first = connect();
    first.run_until_received(2);
    first.run_for(20ms);
    first.close();
    run_until([&] { return events.size() == 1; });
    EXPECT_EQ(events[0], "a error: End of file [asio.misc:2]");

    const int arms = idle->arms;
    const auto j = client->start_job(b);
    auto& second = connect();
    second.run_until_received(2);
    EXPECT_EQ(idle->arms, arms + 1);  // armed again when the link came up
    EXPECT_EQ(idle->duration, idle_time);
    client->cancel_job(j);
    idle->fire();
    second.run_until([&] { return second.end_of_file; });
}

// A server that does not read holds `done` back once the socket's buffers are full, so a
// user that gives the next piece at `done` holds one piece; a lost link releases it.
TEST_F(netcheck_client_test, done_waits_until_the_data_is_written) {
    auto& peer = linked();
    const auto job = client->start_job(a);
    const std::string piece(65536, 'p');
    std::size_t given = 0;
    std::size_t done = 0;
    std::function<void()> give_next = [&] {
        if (events.empty()) {  // until the job fails
            ++given;
            client->send_data(job, piece, [&] {
                ++done;
                give_next();
            });
        }
    };
    give_next();
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < deadline) {  // the loop runs; the server reads nothing
        io.restart();
        io.run_for(2ms);
    }
    const std::size_t held = given;
    EXPECT_GT(held, 1u);
    EXPECT_LT(held * piece.size(), 4u << 20) << "pieces given while the server read nothing";
    EXPECT_EQ(done, held - 1);

    peer.close();
    run_until([&] { return done == held; });  // the unwritten piece's `done` too
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("a error: ")) << events[0];
    EXPECT_EQ(given, held);
}

// `done` comes on a later turn whatever became of the job; destroying the client tells no
// owner and sends nothing more.
TEST_F(netcheck_client_test, done_comes_after_cancel_and_destruction_is_silent) {
    auto& peer = linked();
    std::vector<std::string> done;
    const auto j1 = client->start_job(a);
    client->send_data(j1, "d", [&] { done.push_back("after cancel"); });
    client->cancel_job(j1);
    client->send_data(j1, "e", [&] { done.push_back("cancelled handle"); });
    EXPECT_TRUE(done.empty());
    peer.run_until([&] { return done.size() == 2; });
    const auto j2 = client->start_job(b);
    client->scan(j2, {}, b.report_to_events());
    peer.run_until_received(5);
    client.reset();
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_EQ(received(peer), (std::vector<std::string>{"tag: INIT job_id: 1", R"(tag: DATA_CHUNK job_id: 1 data: "d")",
                                                        "tag: RESET job_id: 1", "tag: INIT job_id: 2",
                                                        "tag: SCAN_REQUEST job_id: 2 scan_options { }"}));
    EXPECT_TRUE(events.empty());
}

}  // namespace
