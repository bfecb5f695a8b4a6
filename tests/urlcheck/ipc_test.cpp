// The URL checker codec over a socket pair, the checker played by the test with its own framing.
#include "support/decode_raw.hpp"
#include "support/error_text.hpp"
#include "support/framed_peer.hpp"
#include "tn/urlcheck/ipc.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include <string>
#include <vector>

namespace {

class recorder_t : public tn::urlcheck::ipc_t::delegate_t {
public:
    std::vector<std::string> calls;
    std::unique_ptr<tn::urlcheck::ipc_t>* owner = nullptr;

    void on_response(std::uint32_t serial, const uc::UrlResult& result) override {
        calls.push_back("response " + std::to_string(serial) + " " + result.ShortDebugString());
    }
    // Destroys the codec, as its owner does.
    void on_link_error(std::exception_ptr error) override {
        calls.push_back("link error " + error_text(error));
        owner->reset();
    }
};

class urlcheck_ipc_test : public ::testing::Test {
protected:
    boost::asio::io_context io;
    framed_peer_t peer{io};
    recorder_t delegate;
    std::unique_ptr<tn::urlcheck::ipc_t> codec = std::make_unique<tn::urlcheck::ipc_t>(&delegate, peer.stream());

    void SetUp() override { delegate.owner = &codec; }
};

vl::IPAddressList addresses(const std::vector<std::string>& texts) {
    vl::IPAddressList list;
    for (const auto& text : texts) {
        list.add_ip()->set_address(text);
    }
    return list;
}

TEST_F(urlcheck_ipc_test, checks_carry_the_raw_url_and_always_the_address_list) {
    codec->send_check_url(1, "http://a.example/x?y=1", addresses({"198.51.100.7", "2001:db8::1"}));
    codec->send_check_url(4294967295u, "", addresses({}));
    peer.run_until_received(2);
    EXPECT_EQ(protoc_decode_raw(peer.payloads[0]),
              "1: 1\n2: 1\n3: \"http://a.example/x?y=1\"\n5 {\n  1 {\n    1: \"198.51.100.7\"\n  }\n"
              "  1 {\n    1: \"2001:db8::1\"\n  }\n}\n");
    EXPECT_EQ(boost::algorithm::hex(peer.payloads[1]), "080110FFFFFFFF0F1A002A00");
}

// Each frame goes to a fresh codec: an answer is dispatched or fails the link with its error.
TEST(urlcheck_ipc, received_frames) {
    struct case_t {
        const char* name;
        std::string payload;  // text format of uc.ServerMessage, or raw bytes when `raw`
        bool raw;
        std::string call;
    };
    const std::string parse_error = "link error uc.ServerMessage: invalid message format";
    const std::string missing = "link error message uc.ServerMessage tagged CHECK_URL_RESPONSE does not have field ";
    const std::vector<case_t> cases = {
        {"categories and legal URL",
         R"(tag: CHECK_URL_RESPONSE serial: 7 url_result { error: 0 categories: UC_ADULT_CONTENT categories: UC_OWNERS_NOTICE piracy_legal_url: "https://legal/" })",
         false,
         R"(response 7 error: 0 categories: UC_ADULT_CONTENT categories: UC_OWNERS_NOTICE piracy_legal_url: "https://legal/")"},
        {"failed result", "tag: CHECK_URL_RESPONSE serial: 1 url_result { error: 21 }", false, "response 1 error: 21"},
        {"undeclared error code", "tag: CHECK_URL_RESPONSE serial: 2 url_result { error: 4000 }", false,
         "response 2 error: 4000"},
        {"no serial", "tag: CHECK_URL_RESPONSE url_result { error: 0 }", false, missing + "serial set [vl.Error:12]"},
        {"no result", "tag: CHECK_URL_RESPONSE serial: 3", false, missing + "url_result set [vl.Error:12]"},
        {"neither: serial first", "tag: CHECK_URL_RESPONSE", false, missing + "serial set [vl.Error:12]"},
        {"undeclared tag", boost::algorithm::unhex(std::string("080210011a020800")), true, parse_error},
        {"no tag", boost::algorithm::unhex(std::string("10011a020800")), true, parse_error},
        {"result without error", boost::algorithm::unhex(std::string("080110011a00")), true, parse_error},
        {"not protobuf", "\xff\xff\xff", true, parse_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        framed_peer_t peer(io);
        recorder_t delegate;
        auto codec = std::make_unique<tn::urlcheck::ipc_t>(&delegate, peer.stream());
        delegate.owner = &codec;
        if (c.raw) {
            peer.send_payload(c.payload);
        } else {
            uc::ServerMessage message;
            ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.payload, &message));
            peer.send(message);
        }
        peer.run_until([&] { return !delegate.calls.empty(); });
        EXPECT_EQ(delegate.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(urlcheck_ipc_test, answers_are_dispatched_in_arrival_order_until_the_stream_ends) {
    for (int serial : {3, 1, 2}) {
        uc::ServerMessage message;
        message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
        message.set_serial(serial);
        message.mutable_url_result()->set_error(0);
        peer.send(message);
    }
    peer.close();
    peer.run_until([&] { return delegate.calls.size() == 4; });
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"response 3 error: 0", "response 1 error: 0", "response 2 error: 0",
                                        "link error End of file [asio.misc:2]"}));
    EXPECT_EQ(codec, nullptr);
}

// A delegate that throws while it handles an answer fails the link with its exception.
TEST(urlcheck_ipc, a_failure_of_the_delegate_fails_the_link) {
    class throwing_t : public recorder_t {
    public:
        void on_response(std::uint32_t, const uc::UrlResult&) override { throw std::runtime_error("rejected"); }
    };
    boost::asio::io_context io;
    framed_peer_t peer(io);
    throwing_t delegate;
    auto codec = std::make_unique<tn::urlcheck::ipc_t>(&delegate, peer.stream());
    delegate.owner = &codec;
    uc::ServerMessage message;
    message.set_tag(uc::ServerMessage::CHECK_URL_RESPONSE);
    message.set_serial(1);
    message.mutable_url_result()->set_error(0);
    peer.send(message);
    peer.run_until([&] { return !delegate.calls.empty(); });
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"link error rejected"});
    EXPECT_EQ(codec, nullptr);
    peer.run_until([&] { return peer.end_of_file; });
}

}  // namespace
