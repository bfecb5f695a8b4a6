// The BrannD tie over a real socket pair, BrannD played by the test with its own framing.
#include "support/brannd_peer.hpp"
#include "brannd/golden_rows.hpp"
#include "cf/error.hpp"
#include "tn/brannd/tie.hpp"
#include "tn/util/exception.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

vl::Brannd2TarnDMessage from_text(const std::string& text) {
    vl::Brannd2TarnDMessage message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

vl::TarnD2BranndMessage parse_sent(const std::string& payload) {
    vl::TarnD2BranndMessage message;
    EXPECT_TRUE(message.ParseFromString(payload));
    return message;
}

// What a socket-path callback was given, as one line.
std::string describe_answer(std::exception_ptr error, const std::string& path) {
    if (!error) {
        return "path '" + path + "'";
    }
    try {
        std::rethrow_exception(error);
    } catch (const cf_proto_exception_t& e) {
        return "error " + std::to_string(e.number()) + " '" + e.what() + "' path '" + path + "'";
    } catch (...) {
        return "other error";
    }
}

class tie_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    brannd_peer_t peer{io};
    tie_owner_t owner;
    tn::brannd::tie_t tie{&owner, peer.daemon_stream()};

    // A socket-path callback that appends what it is given to `answers`.
    tn::brannd::tie_t::socket_callback_t record_as(const std::string& name) {
        return [this, name](std::exception_ptr error, const std::string& path) {
            answers.push_back(name + ": " + describe_answer(error, path));
        };
    }

    std::vector<std::string> answers;
};

TEST_F(tie_test, configurations_are_applied_in_order_and_acknowledged) {
    std::vector<std::string> applied;
    auto apply = [&](std::uint32_t revision, const vl::TarnDConfig& config) {
        applied.push_back(std::to_string(revision) + " " + config.ShortDebugString());
    };
    tie.get_config(apply);
    tie.get_config(apply);
    peer.run_until_received(2);
    peer.send(from_text("tag: GET_CONFIG_RESPONSE config_revision: 3 config { debug_ssh: true }"));
    peer.send(from_text("tag: GET_CONFIG_RESPONSE config_revision: 4 config { }"));
    peer.run_until_received(4);

    EXPECT_EQ(applied, (std::vector<std::string>{"3 debug_ssh: true", "4 "}));
    ASSERT_EQ(peer.payloads.size(), 4u);
    EXPECT_EQ(peer.payloads[0], golden_bytes("get_config_request"));
    EXPECT_EQ(peer.payloads[1], golden_bytes("get_config_request"));
    EXPECT_EQ(parse_sent(peer.payloads[2]).ShortDebugString(), "tag: MY_INFO_NOTIFICATION config_revision: 3 info { }");
    EXPECT_EQ(parse_sent(peer.payloads[3]).ShortDebugString(), "tag: MY_INFO_NOTIFICATION config_revision: 4 info { }");
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(tie_test, my_info_carries_the_last_revision_and_the_own_info) {
    vl::TarnDAppInfo info;
    info.set_engine_orl_id("station");
    tie.update_my_info(info);  // before any configuration: revision 0
    tie.get_config([](std::uint32_t, const vl::TarnDConfig&) {});
    peer.run_until_received(2);
    peer.send(from_text("tag: GET_CONFIG_RESPONSE config_revision: 9 config { }"));
    peer.run_until_received(3);
    info.set_engine_orl_id("other");
    tie.update_my_info(info);
    peer.run_until_received(4);

    std::vector<std::string> sent;
    for (const auto& payload : peer.payloads) {
        sent.push_back(parse_sent(payload).ShortDebugString());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"(tag: MY_INFO_NOTIFICATION config_revision: 0 info { engine_orl_id: "station" })",
                        "tag: GET_CONFIG_REQUEST",
                        R"(tag: MY_INFO_NOTIFICATION config_revision: 9 info { engine_orl_id: "station" })",
                        R"(tag: MY_INFO_NOTIFICATION config_revision: 9 info { engine_orl_id: "other" })",
                    }));
}

TEST_F(tie_test, failing_configuration_is_not_acknowledged) {
    tie.get_config([](std::uint32_t, const vl::TarnDConfig&) { throw std::runtime_error("Cannot create log"); });
    peer.run_until_received(1);
    peer.send_payload(golden_bytes("config_empty"));
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_EQ(owner.errors, std::vector<std::string>{"Cannot create log"});
    peer.expect_received_exactly(1);
}

TEST_F(tie_test, configuration_that_cannot_be_applied_leaves_the_loop_unacknowledged) {
    tie.get_config([](std::uint32_t, const vl::TarnDConfig&) { throw vl::EC_BAD_CONFIG; });
    peer.run_until_received(1);
    peer.send_payload(golden_bytes("config_empty"));
    EXPECT_THROW(peer.run_until([] { return false; }), vl::ErrorCode);
    EXPECT_TRUE(owner.errors.empty());
    peer.expect_received_exactly(1);
}

TEST_F(tie_test, socket_answers_are_matched_in_request_order_per_kind) {
    tie.request_se_socket(record_as("se 1"));
    tie.request_ncheck_socket(record_as("ncheck 1"));
    tie.request_se_socket(record_as("se 2"));
    tie.request_url_check_socket(record_as("url 1"));
    tie.request_ncheck_socket(record_as("ncheck 2"));
    peer.run_until_received(5);
    EXPECT_EQ(peer.payloads[0], golden_bytes("get_se_request"));
    EXPECT_EQ(peer.payloads[1], golden_bytes("get_ncheck_request"));
    EXPECT_EQ(peer.payloads[3], golden_bytes("get_url_check_request"));

    peer.send(from_text(R"(tag: GET_NCHECK_RESPONSE socket_path: "/run/ncheck")"));
    peer.send(from_text(R"(tag: GET_URL_CHECK_RESPONSE error { code: 0 what: "dropped" })"));
    peer.send(from_text(R"(tag: GET_SE_RESPONSE socket_path: "/run/se")"));
    peer.send(from_text(R"(tag: GET_SE_RESPONSE error { code: 119 })"));
    peer.send(from_text(R"(tag: GET_NCHECK_RESPONSE error { code: 4242 what: "Gone" } socket_path: "/x")"));
    peer.run_until([&] { return answers.size() >= 5; });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "ncheck 1: path '/run/ncheck'",
                           "url 1: path ''",
                           "se 1: path '/run/se'",
                           "se 2: error 119 'ScanEngine is not available' path ''",
                           "ncheck 2: error 4242 'Gone' path ''",
                       }));
    EXPECT_TRUE(owner.errors.empty());
}

TEST(tie_unexpected, answer_without_request_ends_the_conversation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tag: GET_CONFIG_RESPONSE config_revision: 1 config { }", "Unexpected GET_CONFIG_RESPONSE"},
        {R"(tag: GET_NCHECK_RESPONSE socket_path: "/s")", "Unexpected GET_NCHECK_RESPONSE"},
        {"tag: GET_NCHECK_RESPONSE error { code: 123 }", "Unexpected GET_NCHECK_RESPONSE"},
        {R"(tag: GET_SE_RESPONSE socket_path: "/s")", "Unexpected GET_SE_RESPONSE"},
        {"tag: GET_SE_RESPONSE error { code: 0 }", "Unexpected GET_SE_RESPONSE"},
        {R"(tag: GET_URL_CHECK_RESPONSE socket_path: "/s")", "Unexpected GET_URL_CHECK_RESPONSE"},
        {"tag: GET_URL_CHECK_RESPONSE error { code: 116 }", "Unexpected GET_URL_CHECK_RESPONSE"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        boost::asio::io_context io;
        brannd_peer_t peer(io);
        tie_owner_t owner;
        tn::brannd::tie_t tie(&owner, peer.daemon_stream());
        bool answered = false;
        // A request of another kind is still outstanding and is never answered.
        tie.request_url_check_socket([&](std::exception_ptr, const std::string&) { answered = true; });
        if (text.find("URL_CHECK") != std::string::npos) {
            tie.request_se_socket([&](std::exception_ptr, const std::string&) { answered = true; });
            tie.request_ncheck_socket([&](std::exception_ptr, const std::string&) { answered = true; });
            peer.send(from_text(R"(tag: GET_URL_CHECK_RESPONSE socket_path: "/first")"));
            peer.run_until([&] { return answered; });
            answered = false;
        }
        peer.send(from_text(text));
        peer.run_until([&] { return peer.end_of_file; });
        EXPECT_EQ(owner.errors, std::vector<std::string>{error});
        EXPECT_FALSE(answered);
        // Closed: further requests are dropped, not sent.
        tie.get_config([](std::uint32_t, const vl::TarnDConfig&) {});
        tie.request_se_socket([&](std::exception_ptr, const std::string&) { answered = true; });
        tie.send_stat(vl::TarnDAppStat());
        tie.update_my_info(vl::TarnDAppInfo());
        EXPECT_EQ(owner.errors.size(), 1u);
    }
}

TEST_F(tie_test, missing_config_revision_ends_the_link) {
    bool applied = false;
    tie.get_config([&](std::uint32_t, const vl::TarnDConfig&) { applied = true; });
    peer.run_until_received(1);
    peer.send(from_text("tag: GET_CONFIG_RESPONSE config { }"));
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_FALSE(applied);
    EXPECT_EQ(owner.errors, std::vector<std::string>{"invalid message format"});
}

TEST_F(tie_test, broken_link_goes_to_the_owner) {
    tie.get_config([](std::uint32_t, const vl::TarnDConfig&) { FAIL() << "applied"; });
    peer.run_until_received(1);
    peer.close();
    peer.run_until([&] { return !owner.errors.empty(); });
    ASSERT_EQ(owner.errors.size(), 1u);
    EXPECT_EQ(owner.errors[0].rfind("End of file [asio.misc:2", 0), 0u) << owner.errors[0];
}

TEST_F(tie_test, application_records_cache_and_late_subscribers) {
    const auto notify = [&](const std::string& records) {
        peer.send(from_text("tag: APPINFO_NOTIFICATION " + records));
    };
    std::vector<std::string> first, second;
    const auto record_into = [](std::vector<std::string>& seen) {
        return [&seen](const vl::AppInfo& record) {
            seen.push_back(std::to_string(record.app()) + "/" + std::to_string(record.pid()));
        };
    };

    notify("appinfo { app: 5 pid: 1 } appinfo { app: 200 pid: 1 }");  // before any subscription
    peer.expect_received_exactly(0);                                  // runs the loop a while: the records are handled
    tie.subscribe_to_appinfo(record_into(first));
    peer.run_until_received(1);
    EXPECT_EQ(peer.payloads[0], golden_bytes("subscribe_to_appinfo"));
    EXPECT_TRUE(first.empty());  // records before the first subscription are not replayed

    notify("appinfo { app: 5 pid: 7 } appinfo { app: 2 pid: 8 } appinfo { app: 200 pid: 9 }");
    notify("appinfo { app: 300 pid: 1 } appinfo { app: 60 pid: 1 } appinfo { app: 100 pid: 1 } "
           "appinfo { app: 400 pid: 1 } appinfo { app: 9999 pid: 3 }");
    peer.run_until([&] { return first.size() >= 3; });
    EXPECT_EQ(first, (std::vector<std::string>{"5/7", "2/8", "9999/3"}));

    auto connection = tie.subscribe_to_appinfo(record_into(second));
    EXPECT_EQ(second, (std::vector<std::string>{"2/8", "5/7", "9999/3"}));  // ascending by application
    notify("appinfo { app: 52 pid: 4 }");
    peer.run_until([&] { return second.size() >= 4; });
    EXPECT_EQ(first.back(), "52/4");
    EXPECT_EQ(second.back(), "52/4");

    connection.disconnect();
    notify("appinfo { app: 2 pid: 10 }");
    peer.run_until([&] { return first.size() >= 5; });
    EXPECT_EQ(second.size(), 4u);
    peer.expect_received_exactly(1);  // SUBSCRIBE_TO_APPINFO was sent once
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(tie_test, close_drops_queued_requests) {
    bool called = false;
    tie.get_config([&](std::uint32_t, const vl::TarnDConfig&) { called = true; });
    tie.request_se_socket([&](std::exception_ptr, const std::string&) { called = true; });
    peer.run_until_received(2);
    tie.close();
    tie.close();  // a second close does nothing
    peer.run_until([&] { return peer.end_of_file; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(owner.errors.empty());
}

}  // namespace
