// The BrannD codec over a real socket pair: what its senders write, how received messages
// are checked and dispatched, and how failures end it.
#include "support/brannd_peer.hpp"
#include "brannd/golden_rows.hpp"
#include "tn/brannd/ipc.hpp"
#include "tn/io/protobuf_parse_error.hpp"
#include "tn/util/exception.hpp"

#include <boost/algorithm/hex.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records every delegate operation as one line.
class recorder_t : public tn::brannd::ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    std::exception_ptr error;
    std::function<void()> on_call;  // run by every operation but on_error, e.g. to throw

    void on_config(std::uint32_t revision, const vl::TarnDConfig& config) override {
        record("config " + std::to_string(revision) + " " + config.ShortDebugString());
    }
    void on_ncheck_error(const vl::Error& e) override { record("ncheck_error " + e.ShortDebugString()); }
    void on_ncheck_socket(const std::string& path) override { record("ncheck_socket " + path); }
    void on_se_error(const vl::Error& e) override { record("se_error " + e.ShortDebugString()); }
    void on_se_socket(const std::string& path) override { record("se_socket " + path); }
    void on_appinfo(const vl::AppInfo& record_) override { record("appinfo " + record_.ShortDebugString()); }
    void on_url_check_error(const vl::Error& e) override { record("url_check_error " + e.ShortDebugString()); }
    void on_url_check_socket(const std::string& path) override { record("url_check_socket " + path); }
    void on_error(std::exception_ptr e) override {
        calls.push_back("error " + tn::util::exception_message(e));
        error = e;
    }

private:
    void record(std::string line) {
        calls.push_back(std::move(line));
        if (on_call) {
            on_call();
        }
    }
};

class ipc_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    brannd_peer_t peer{io};
    recorder_t delegate;
    tn::brannd::ipc_t codec{&delegate, peer.daemon_stream()};

    void receive(const std::string& payload, std::size_t calls_expected) {
        peer.send_payload(payload);
        peer.run_until([&] { return delegate.calls.size() >= calls_expected; });
    }
};

TEST_F(ipc_test, senders_write_the_golden_bytes) {
    codec.send_get_config_request();
    codec.send_get_ncheck_request();
    codec.send_get_se_request();
    codec.send_subscribe_to_appinfo();
    codec.send_get_url_check_request();
    codec.send_my_info_notification(7, vl::TarnDAppInfo());
    vl::TarnDAppInfo info;
    info.set_engine_orl_id("orl");
    codec.send_my_info_notification(300, info);
    vl::TarnDAppStat stat;
    for (auto* counters : {stat.mutable_update(), stat.mutable_file(), stat.mutable_engine(), stat.mutable_url(),
                           stat.mutable_se_adaptor()}) {
        counters->set_base(0);
        counters->set_in(0);
        counters->set_out(0);
    }
    codec.send_my_stat_notification(stat);

    const std::vector<std::string> expected = {"get_config_request",   "get_ncheck_request",    "get_se_request",
                                               "subscribe_to_appinfo", "get_url_check_request", "my_info_empty",
                                               "my_info_orl_id",       "my_stat_zero"};
    peer.run_until_received(expected.size());
    ASSERT_EQ(peer.payloads.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(boost::algorithm::hex_lower(peer.payloads[i]), boost::algorithm::hex_lower(golden_bytes(expected[i])))
            << expected[i];
    }
}

// protoc, an outside decoder, reads the scanning-engine request as tag 5 and application 2.
TEST_F(ipc_test, protoc_decodes_the_se_request) {
    if (std::system("protoc --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no protoc";
    }
    codec.send_get_se_request();
    peer.run_until_received(1);
    const std::string path = ::testing::TempDir() + "se_request.bin";
    std::ofstream(path, std::ios::binary) << peer.payloads.at(0);
    FILE* pipe = ::popen(("protoc --decode_raw < " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        text += buffer;
    }
    ::pclose(pipe);
    std::remove(path.c_str());
    EXPECT_EQ(text, "1: 5\n5: 2\n");
}

TEST_F(ipc_test, received_messages_are_dispatched) {
    struct case_t {
        const char* golden_row;
        std::vector<std::string> calls;
    };
    const std::vector<case_t> cases = {
        {"config_empty", {"config 7 "}},
        {"config_fields",
         {"config 1 log_level: LOG_LEVEL_NOTICE dns_resolver_conf_path: \"/r\" url_channel: true "
          "url_uplink { dns { service_name: \"s\" } } actual_log { type: STDERR } trusted_group: \"g\""}},
        {"ncheck_socket", {"ncheck_socket /s"}},
        {"se_error", {"se_error code: 119 what: \"x\""}},
        {"se_error_zero", {"se_error code: 0"}},
        {"url_check_socket", {"url_check_socket /u"}},
        {"appinfo_one", {"appinfo app: 2 pid: 1"}},
        {"appinfo_unknown_values", {"appinfo app: 9999 pid: 5 config_revision: 3 exit_code: 250"}},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden_row);
        delegate.calls.clear();
        receive(golden_bytes(c.golden_row), c.calls.size());
        EXPECT_EQ(delegate.calls, c.calls);
        total += c.calls.size();
    }

    vl::Brannd2TarnDMessage message;  // three records, and the error wins over a path
    message.set_tag(vl::Brannd2TarnDMessage::APPINFO_NOTIFICATION);
    for (int app : {5, 2, 52}) {
        auto* record = message.add_appinfo();
        record->set_app(app);
        record->set_pid(app * 10);
    }
    delegate.calls.clear();
    peer.send(message);
    message.Clear();
    message.set_tag(vl::Brannd2TarnDMessage::GET_URL_CHECK_RESPONSE);
    message.set_socket_path("/ignored");
    message.mutable_error()->set_code(116);
    peer.send(message);
    message.set_tag(vl::Brannd2TarnDMessage::APPINFO_NOTIFICATION);
    message.clear_error();
    message.clear_socket_path();
    peer.send(message);  // no records: no call
    message.set_tag(vl::Brannd2TarnDMessage::GET_NCHECK_RESPONSE);
    message.set_socket_path("/n");
    peer.send(message);
    peer.run_until([&] { return delegate.calls.size() >= 5; });
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"appinfo app: 5 pid: 50", "appinfo app: 2 pid: 20", "appinfo app: 52 pid: 520",
                                        "url_check_error code: 116", "ncheck_socket /n"}));
}

// Each malformed message fails the codec once; the link and its socket are gone after it.
TEST(ipc_failure, malformed_messages_end_the_link) {
    const char* const parse_failure = "vl.Brannd2TarnDMessage: invalid message format";
    const char* const check_failure = "invalid message format";
    struct case_t {
        const char* name;
        std::string payload;
        const char* error;
        bool parse_error;
    };
    const std::vector<case_t> cases = {
        {"garbage", std::string("\x08", 1), parse_failure, true},
        {"no tag", std::string("\x32\x01x", 3), parse_failure, true},
        {"unknown tag", std::string("\x08\x06", 2), parse_failure, true},
        {"error without code", std::string("\x08\x03\xa2\x06\x00", 5), parse_failure, true},
        {"record without pid", std::string("\x08\x04\x3a\x03\xc0\x3e\x02", 7), parse_failure, true},
        {"config without revision", std::string("\x08\x01\x22\x00", 4), check_failure, false},
        {"config without config", std::string("\x08\x01\x10\x07", 4), check_failure, false},
        {"ncheck answer without path", std::string("\x08\x02", 2), check_failure, false},
        {"se answer without path", std::string("\x08\x03", 2), check_failure, false},
        {"url check answer without path", std::string("\x08\x05", 2), check_failure, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        brannd_peer_t peer(io);
        recorder_t delegate;
        tn::brannd::ipc_t codec(&delegate, peer.daemon_stream());
        peer.send_payload(c.payload);
        peer.run_until([&] { return peer.end_of_file; });
        ASSERT_EQ(delegate.calls, std::vector<std::string>{std::string("error ") + c.error});
        bool is_parse_error = false;
        try {
            std::rethrow_exception(delegate.error);
        } catch (const tn::io::protobuf_parse_error_t&) {
            is_parse_error = true;
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(is_parse_error, c.parse_error);
    }
}

TEST_F(ipc_test, stream_failures_reach_the_delegate) {
    peer.send_raw(std::string("\x01\x00\x00\x04", 4));  // 0x04000001 bytes
    peer.run_until([&] { return !delegate.calls.empty(); });
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"error Received message size is too big: 67108865"});
}

TEST_F(ipc_test, end_of_file_reaches_the_delegate) {
    peer.close();
    peer.run_until([&] { return !delegate.calls.empty(); });
    ASSERT_EQ(delegate.calls.size(), 1u);
    const auto code = tn::util::exception_error_code(delegate.error);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, boost::asio::error::eof);
}

TEST_F(ipc_test, exception_of_a_delegate_operation_ends_the_link) {
    delegate.on_call = [] { throw std::logic_error("slot failed"); };
    receive(golden_bytes("appinfo_one"), 2);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"appinfo app: 2 pid: 1", "error slot failed"}));
    peer.run_until([&] { return peer.end_of_file; });
}

// A bare vl::ErrorCode (a configuration that cannot be applied) is no link failure: it
// leaves the event loop.
TEST_F(ipc_test, bare_error_code_passes_through) {
    delegate.on_call = [] { throw vl::EC_BAD_CONFIG; };
    peer.send_payload(golden_bytes("config_empty"));
    try {
        peer.run_until([] { return false; });
        FAIL() << "nothing left the loop";
    } catch (vl::ErrorCode code) {
        EXPECT_EQ(code, vl::EC_BAD_CONFIG);
    }
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"config 7 "});
}

}  // namespace
