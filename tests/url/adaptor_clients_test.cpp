// The URL-check adaptor's local clients when a check fails: the client gets the error code and
// the log gets one line with the failure's text. That text comes from elsewhere (a provider,
// the uplink node), so its control bytes are shown escaped and cannot forge log lines.
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "tn/adaptor/urlcheck/clients.hpp"
#include "tn/channel/channel_provider.hpp"
#include "tn/channel/url/uplink.hpp"
#include "urlcheck_client_ipc.pb.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using tn::channel::channel_provider_t;
using level_t = tn::util::log_level_t;

// Every channel request fails, later, with the given text.
struct failing_provider_t : channel_provider_t {
    failing_provider_t(boost::asio::io_context& io, std::string text) : io_(io), text_(std::move(text)) {}
    void get_channel(callback_t callback) override {
        boost::asio::post(io_, [callback = std::move(callback), text = text_] {
            callback(std::make_exception_ptr(channel_provider_t::error_t(text)), nullptr);
        });
    }
    boost::asio::io_context& io_;
    std::string text_;
};

TEST(urlcheck_adaptor_clients, a_failed_check_logs_its_text_with_control_bytes_escaped) {
    struct case_t {
        std::string error;
        std::string logged;
    };
    const std::vector<case_t> cases = {
        {"Cannot connect to [::1]:4040: Connection refused", "Cannot connect to [::1]:4040: Connection refused"},
        {"refused\r\nNotice: forged line", "refused\\x0d\\x0aNotice: forged line"},
        {"\x1b[31mred\x1b[0m and a tab\t", "\\x1b[31mred\\x1b[0m and a tab\\x09"},
        {"delete \x7f and nul ", "delete \\x7f and nul "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        log_capture_t log;
        boost::asio::io_context io;
        tn::channel::url::uplink_t uplink(io);
        uplink.set_provider(std::make_unique<failing_provider_t>(io, c.error));
        tn::adaptor::urlcheck::clients_t clients(io, uplink);
        framed_peer_t client(io);
        clients.add_client(client.stream(), "UrlCheck adaptor client 0");

        uc::ClientMessage request;
        request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
        request.set_serial(7);
        request.set_raw_url("http://adult.example/");
        client.send(request);
        client.run_until_received(1);

        uc::ServerMessage answer;
        ASSERT_TRUE(answer.ParseFromString(client.payloads.at(0)));
        EXPECT_EQ(answer.serial(), 7u);
        EXPECT_EQ(answer.url_result().error(), 116);  // no URL check could be had
        const auto infos = log.texts(level_t::info);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), "UrlCheck adaptor client 0: cannot check URL: " + c.logged), 1)
            << log.dump();
        EXPECT_EQ(log.count("cannot check URL: "), 1) << log.dump();
    }
}

}  // namespace
