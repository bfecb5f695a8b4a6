// The URL-checker service against the URL checker's stand-in as a process of its own, BrannD
// played by the test; the stand-in's lines show what reached it.
#include "support/brannd_answers.hpp"
#include "support/error_text.hpp"
#include "support/recorded_process.hpp"
#include "support/temp_dir.hpp"
#include "tn/service/urlcheck.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using request_t = vl::TarnD2BranndMessage;

class urlcheck_standin_test : public ::testing::Test {
public:
    static constexpr auto idle_time = 400ms;

    explicit urlcheck_standin_test(std::chrono::milliseconds idle = idle_time) : service{io, brannd.tie, idle} {}

    temp_dir_t dir;
    const std::string path = (dir.path() / "urlcheck.sock").string();
    boost::asio::io_context io;
    brannd_answers_t brannd{io};
    tn::service::urlcheck_t service;
    std::unique_ptr<recorded_process_t> checker;
    std::vector<std::string> results;
    // When the latest result came: the idle time starts just before, in the same handler.
    std::chrono::steady_clock::time_point last_result_at;

    void SetUp() override { brannd.answer_with_path(request_t::GET_URL_CHECK_REQUEST, path); }

    void start_checker(const std::vector<std::string>& switches = {}) {
        checker = std::make_unique<recorded_process_t>(
            standin_command("urlcheck-standin", "urlcheck_standin.py", path, switches));
        ASSERT_TRUE(checker->wait_line("^(listening|refusing) ")) << checker->text();
    }

    void check(const std::string& url) {
        vl::IPAddressList addresses;
        addresses.add_ip()->set_address("198.51.100.7");
        service.client().check_url(
            url, addresses,
            [this, url](std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                        const std::string& legal_url) {
                std::string line = url + ": " + error_text(error);
                for (int category : categories) {
                    line += " " + std::to_string(category);
                }
                if (!legal_url.empty()) {
                    line += " " + legal_url;
                }
                results.push_back(line);
                last_result_at = std::chrono::steady_clock::now();
            });
    }

    void run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(2ms);
            brannd.poll();
        }
        ASSERT_TRUE(condition()) << "timed out; stand-in:\n" << (checker ? checker->text() : "");
    }

    int url_check_requests() { return brannd.requests[request_t::GET_URL_CHECK_REQUEST]; }
};

// Three checks before any connection: one request to BrannD, one connection, serials 1, 2, 3
// in order; the answers come 3, 1, 2 and each reaches its own check. The connection closes
// once the idle time has passed after the last answer; the next check asks BrannD again.
TEST_F(urlcheck_standin_test, checks_answered_out_of_order_over_one_connection) {
    start_checker({"--order", "3,1,2"});
    check("http://adult.example/a");
    check("http://pirate.example/b");
    check("http://chat.example/c");
    run_until([&] { return results.size() == 3; });
    EXPECT_EQ(results, (std::vector<std::string>{"http://chat.example/c: none 9 12", "http://adult.example/a: none 3",
                                                 "http://pirate.example/b: none 13 https://legal.example/"}));
    EXPECT_EQ(
        checker->matching(" <-- "),
        (std::vector<std::string>{
            R"(1 <-- CHECK_URL_REQUEST serial: 1 raw_url: "http://adult.example/a" addresses { ip { address: "198.51.100.7" } })",
            R"(1 <-- CHECK_URL_REQUEST serial: 2 raw_url: "http://pirate.example/b" addresses { ip { address: "198.51.100.7" } })",
            R"(1 <-- CHECK_URL_REQUEST serial: 3 raw_url: "http://chat.example/c" addresses { ip { address: "198.51.100.7" } })"}));
    EXPECT_EQ(checker->matching(" --> CHECK_URL_RESPONSE serial: ").size(), 3u);
    EXPECT_EQ(url_check_requests(), 1);

    const auto answered = last_result_at;
    run_until([&] { return !checker->matching("^1 closed: end of file").empty(); });
    EXPECT_GE(std::chrono::steady_clock::now() - answered, idle_time - 50ms);

    check("http://casino.example/");
    run_until([&] { return results.size() == 4; });
    EXPECT_EQ(results.back(), "http://casino.example/: none 6");
    EXPECT_EQ(url_check_requests(), 2);
    EXPECT_EQ(checker->matching("^2 <-- CHECK_URL_REQUEST serial: 4 ").size(), 1u);
}

// The connection is never closed for being idle: only what the checker does ends it, however
// slowly the machine runs the cases.
class urlcheck_standin_without_idle_close_test : public urlcheck_standin_test {
public:
    urlcheck_standin_without_idle_close_test() : urlcheck_standin_test(std::chrono::hours(1)) {}
};

// How the checker's misbehaviour reaches the check and the one sent after it; failures of the
// connection reach the pending checks in serial order.
TEST_F(urlcheck_standin_without_idle_close_test, misbehaving_checker) {
    start_checker();
    const auto both = [](const std::string& url, const std::string& error) {
        return std::vector<std::string>{url + ": " + error, "http://adult.example/: " + error};
    };
    const std::string no_result =
        "message uc.ServerMessage tagged CHECK_URL_RESPONSE does not have field url_result set [vl.Error:12]";
    struct case_t {
        std::string url;
        std::vector<std::string> results;
    };
    const std::vector<case_t> cases = {
        {"http://x/urlcheck-error-21",
         {"http://x/urlcheck-error-21: Not enough memory [vl.Error:21]", "http://adult.example/: none 3"}},
        {"http://x/urlcheck-wrong-serial", both("http://x/urlcheck-wrong-serial", "Unexpected serial [vl.Error:12]")},
        {"http://x/urlcheck-no-result", both("http://x/urlcheck-no-result", no_result)},
        {"http://x/urlcheck-close", both("http://x/urlcheck-close", "End of file [asio.misc:2]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        results.clear();
        check(c.url);
        check("http://adult.example/");
        run_until([&] { return results.size() == 2; });
        // A close with the second check still unread by the checker reaches us as a reset.
        for (auto& result : results) {
            boost::algorithm::replace_all(result, "Connection reset by peer [system:104]", "End of file [asio.misc:2]");
        }
        EXPECT_EQ(results, c.results);
    }
    EXPECT_EQ(url_check_requests(), 3);  // the error answer kept the first connection; each failure ended one
}

// A checker that is down fails the checks with the connect error; the next check asks BrannD
// again and gets through once the checker is back.
TEST_F(urlcheck_standin_test, a_checker_that_is_down) {
    start_checker({"--refuse"});
    check("http://adult.example/");
    check("http://casino.example/");
    // A failure to connect is the checks', not BrannD's link's.
    run_until([&] { return results.size() == 2 || !brannd.errors.empty(); });
    ASSERT_EQ(brannd.errors, std::vector<std::string>{});
    const std::string error = "Cannot connect to " + path + ": Connection refused [system:111]";
    EXPECT_EQ(results,
              (std::vector<std::string>{"http://adult.example/: " + error, "http://casino.example/: " + error}));
    EXPECT_EQ(url_check_requests(), 1);

    checker.reset();
    start_checker();
    check("http://adult.example/");
    run_until([&] { return results.size() == 3; });
    EXPECT_EQ(results.back(), "http://adult.example/: none 3");
    EXPECT_EQ(url_check_requests(), 2);
    EXPECT_TRUE(brannd.errors.empty());
}

}  // namespace
