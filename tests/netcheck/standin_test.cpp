// The network-check service against the network-check daemon's stand-in as a process of its
// own, BrannD played by the test; the stand-in's lines show what reached it.
#include "support/brannd_answers.hpp"
#include "support/error_text.hpp"
#include "support/recorded_process.hpp"
#include "support/temp_dir.hpp"
#include "tn/service/netcheck.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using request_t = vl::TarnD2BranndMessage;
using tn::netcheck::netcheck_t;

const std::string eicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// Data as the stand-in prints it (text format): the test string's one backslash doubled.
std::string escaped(const std::string& data) {
    std::string text;
    for (char c : data) {
        text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return text;
}

class owner_t : public netcheck_t::job_delegate_t {
public:
    owner_t(std::string name, std::vector<std::string>& events) : name_(std::move(name)), events_(events) {}
    void on_job_error(std::exception_ptr error) override { events_.push_back(name_ + " error: " + error_text(error)); }
    netcheck_t::scan_completion_t reported() {
        return [this](vl::ScanReport report) { events_.push_back(name_ + " report: " + report.ShortDebugString()); };
    }

private:
    std::string name_;
    std::vector<std::string>& events_;
};

class netcheck_standin_test : public ::testing::Test {
public:
    static constexpr auto idle_time = 400ms;

    temp_dir_t dir;
    const std::string path = (dir.path() / "ncheck.sock").string();
    boost::asio::io_context io;
    brannd_answers_t brannd{io};
    tn::service::netcheck_t service{io, brannd.tie, idle_time};
    netcheck_t& client = service.client();
    std::unique_ptr<recorded_process_t> server;
    std::vector<std::string> events;
    owner_t a{"a", events}, b{"b", events};

    void SetUp() override { brannd.answer_with_path(request_t::GET_NCHECK_REQUEST, path); }

    void start_server(const std::vector<std::string>& switches = {}) {
        server = std::make_unique<recorded_process_t>(
            standin_command("ncheck-standin", "ncheck_standin.py", path, switches));
        ASSERT_TRUE(server->wait_line("^(listening|refusing) ")) << server->text();
    }

    void run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
            brannd.poll();
        }
        ASSERT_TRUE(condition()) << "timed out; stand-in:\n" << (server ? server->text() : "");
    }

    // Lines of what reached the server on connection `n`, without the prefix.
    std::vector<std::string> received(int n) {
        std::vector<std::string> lines;
        const std::string prefix = std::to_string(n) + " <-- ";
        for (const auto& line : server->lines()) {
            if (line.starts_with(prefix)) {
                lines.push_back(line.substr(prefix.size()));
            }
        }
        return lines;
    }

    int ncheck_requests() { return brannd.requests[request_t::GET_NCHECK_REQUEST]; }
};

// Two jobs given before the link: HELLO, then each job's INIT, data and scan request in order;
// the reports carry the stand-in's verdict on each job's data; RESET ends each job. The link
// closes at the first idle check after the jobs ended, and the next job makes a new one.
TEST_F(netcheck_standin_test, jobs_are_streamed_and_reported) {
    start_server();
    const auto j0 = client.start_job(a);
    const auto j1 = client.start_job(b);
    client.send_data(j0, eicar.substr(0, 30), [] {});
    client.send_data(j1, "clean data", [] {});
    client.send_data(j0, eicar.substr(30), [] {});
    client.scan(j0, {}, a.reported());
    client.scan(j1, {}, b.reported());
    run_until([&] { return events.size() == 2; });
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"(a report: object: "job 0" size: 68 virus { type: 1 name: "EICAR-Test-File" })",
                          R"(b report: object: "job 1" size: 10)"}));
    client.cancel_job(j0);
    client.cancel_job(j1);
    run_until([&] { return received(1).size() == 10; });
    EXPECT_EQ(received(1), (std::vector<std::string>{
                               "HELLO origin: 52 origin_pid: " + std::to_string(::getpid()) + " flow_control: false",
                               "INIT job_id: 0", "DATA_CHUNK job_id: 0 data: \"" + escaped(eicar.substr(0, 30)) + "\"",
                               "DATA_CHUNK job_id: 0 data: \"" + escaped(eicar.substr(30)) + "\"",
                               "SCAN_REQUEST job_id: 0 scan_options { }", "INIT job_id: 1",
                               R"(DATA_CHUNK job_id: 1 data: "clean data")", "SCAN_REQUEST job_id: 1 scan_options { }",
                               "RESET job_id: 0", "RESET job_id: 1"}));
    EXPECT_TRUE(server->matching(" error: ").empty()) << server->text();

    run_until([&] { return !server->matching("^1 closed: end of file").empty(); });
    const auto j2 = client.start_job(a);
    run_until([&] { return received(2).size() == 2; });
    EXPECT_EQ(received(2)[1], "INIT job_id: 2");
    EXPECT_EQ(ncheck_requests(), 2);
    client.cancel_job(j2);
}

// What the stand-in's data markers and fault switches make of two jobs, the first of which
// asks for its scan: an ALARM fails its job alone; every protocol surprise fails both.
TEST_F(netcheck_standin_test, server_faults) {
    struct case_t {
        const char* name;
        std::vector<std::string> switches;
        std::string data;
        std::vector<std::string> events;
    };
    const auto both = [](const std::string& error) {
        return std::vector<std::string>{"a error: " + error, "b error: " + error};
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"alarm", {}, "x NCHECK-ALARM(45) x", {"a error: Alarm for job 0 [vl.Error:45]"}},
        {"scan error", {}, "NCHECK-ERROR", {R"(a report: object: "job 0" size: 12 error: 7)"}},
        {"nested item", {}, "ab NCHECK{ " + eicar + " }NCHECK",
         {R"(a report: object: "job 0" size: 87 item { object: "item 1" size: 70 virus { type: 1 name: "EICAR-Test-File" } })"}},
        {"second report", {"--reply", "report,report"}, "d",
         {R"(a report: object: "job 0" size: 1)", "a error: Unexpected scan response [vl.Error:12]",
          "b error: Unexpected scan response [vl.Error:12]"}},
        {"report for an unknown job", {"--reply", "report@4242,report"}, "d", {R"(a report: object: "job 0" size: 1)"}},
        {"window", {"--after-hello", "window"}, "d", both("Unexpected window adjustment [vl.Error:12]")},
        {"data chunk", {"--reply", "data"}, "d", both("Unexpected data chunk [vl.Error:12]")},
        {"data response", {"--reply", "get-data"}, "d", both("Unexpected data response [vl.Error:12]")},
        {"close", {"--close-after", "3"}, "d", both("End of file [asio.misc:2]")},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        start_server(c.switches);
        // A fresh client for each server: no link left over.
        tn::service::netcheck_t fresh(io, brannd.tie, idle_time);
        const auto j0 = fresh.client().start_job(a);
        const auto j1 = fresh.client().start_job(b);
        fresh.client().send_data(j0, c.data, [] {});
        fresh.client().scan(j0, {}, a.reported());
        run_until([&] { return events.size() == c.events.size(); });
        for (int i = 0; i < 25; ++i) {  // nothing more may come
            io.restart();
            io.run_for(2ms);
        }
        // A close with messages still unread by the server reaches us as a reset.
        for (auto& event : events) {
            boost::algorithm::replace_all(event, "Connection reset by peer [system:104]", "End of file [asio.misc:2]");
        }
        EXPECT_EQ(events, c.events) << server->text();
        fresh.client().cancel_job(j0);
        fresh.client().cancel_job(j1);
        server.reset();
    }
}

// A server that is down fails the waiting jobs with the connect error, and so does a path too
// long for a socket address, without harm to BrannD's link; the next job asks BrannD again.
TEST_F(netcheck_standin_test, a_server_that_is_down) {
    start_server({"--refuse"});
    client.start_job(a);
    client.start_job(b);
    // A failure to connect is the jobs', not BrannD's link's.
    run_until([&] { return events.size() == 2 || !brannd.errors.empty(); });
    ASSERT_EQ(brannd.errors, std::vector<std::string>{});
    EXPECT_EQ(events,
              (std::vector<std::string>{"a error: Cannot connect to " + path + ": Connection refused [system:111]",
                                        "b error: Cannot connect to " + path + ": Connection refused [system:111]"}));

    const std::string too_long = "/" + std::string(103, 'n');
    brannd.answer_with_path(request_t::GET_NCHECK_REQUEST, too_long);
    client.start_job(a);
    run_until([&] { return events.size() == 3 || !brannd.errors.empty(); });
    ASSERT_EQ(brannd.errors, std::vector<std::string>{});
    EXPECT_EQ(events.back(), "a error: Cannot connect to " + too_long + ": File name too long [system:36]");

    brannd.answer_with_error(request_t::GET_NCHECK_REQUEST, 123, "Not running");
    client.start_job(a);
    run_until([&] { return events.size() == 4; });
    EXPECT_EQ(events.back(), "a error: Not running");

    server.reset();
    start_server();
    brannd.answer_with_path(request_t::GET_NCHECK_REQUEST, path);
    const auto j = client.start_job(a);
    client.scan(j, {}, a.reported());
    run_until([&] { return events.size() == 5; });
    EXPECT_EQ(events.back(), R"(a report: object: "job 4" size: 0)");
    EXPECT_EQ(ncheck_requests(), 4);
    EXPECT_TRUE(brannd.errors.empty());
}

}  // namespace
