// The traces of the URL codecs (the channel's uplink and serving sides, the URL-check adaptor):
// one debug line per message in and out ("-->" what came, "<--" what went), only with the switch
// on and the log at debug level.
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/trace_rows.hpp"
#include "tn/adaptor/urlcheck/client_ipc.hpp"
#include "tn/channel/url/client_ipc.hpp"
#include "tn/channel/url/uplink_ipc.hpp"
#include "urlcheck_client_ipc.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace url = tn::channel::url;
namespace adaptor = tn::adaptor::urlcheck;
using level_t = tn::util::log_level_t;

// Takes whatever the codecs deliver and counts it.
struct delegates_t : url::uplink_ipc_t::delegate_t, url::client_ipc_t::delegate_t, adaptor::client_ipc_t::delegate_t {
    void on_error_message(const url::Error&) override {}
    void on_url_result(const url::UrlResult&) override { ++delivered; }
    void on_check_url_received(const url::CheckUrl&) override { ++delivered; }
    void on_check_url_request(std::uint32_t, const std::string&, const vl::IPAddressList&,
                              const adaptor::client_ipc_t::categories_t&) override {
        ++delivered;
    }
    void on_check_decoded_url_request(std::uint32_t, const uc::DecodedUrl&, const vl::IPAddressList&,
                                      const adaptor::client_ipc_t::categories_t&) override {}
    void on_link_error(std::exception_ptr) override { ++errors; }
    int delivered = 0;
    int errors = 0;
};

// The switches are static members, so a value set here holds for every codec object in the process
// until it is set again.
void set_switches(bool on) {
    url::uplink_ipc_t::debug_ipc = on;
    url::client_ipc_t::debug_ipc = on;
    adaptor::client_ipc_t::debug_ipc = on;
}

// Each row sends one message in and one out over all three codecs on one io_context. A row marked
// traced must log exactly the six lines below; any other row must log no line with an arrow in it.
TEST(url_traces, lines_by_switch_and_level) {
    // The six lines of one message each way over each codec, at debug level (in any order).
    const std::vector<std::string> traces = {
        "URL channel uplink: <-- check_url: { serial: 1 url: \"http://a.example/\" }",
        "URL channel uplink: --> url_result: { serial: 1 categories: 4 }",
        "URL channel client 0: --> check_url: { serial: 2 url: \"http://b.example/\" }",
        "URL channel client 0: <-- url_result: { serial: 2 categories: 8 }",
        "UrlCheck adaptor client 0: --> tag: CHECK_URL_REQUEST serial: 3 raw_url: \"http://c.example/\"",
        "UrlCheck adaptor client 0: <-- tag: CHECK_URL_RESPONSE serial: 3 url_result: {  }",
    };
    // The three connections are independent, so the order of their lines is not fixed; both lists
    // are sorted before they are compared.
    auto sorted_traces = traces;
    std::sort(sorted_traces.begin(), sorted_traces.end());
    for (const auto& row : trace_rows()) {
        SCOPED_TRACE(row.name());
        // A new capture for each row keeps the lines of earlier rows out of this row's result.
        log_capture_t log;
        tn::util::log_threshold = static_cast<int>(row.threshold);
        set_switches(row.debug_ipc);
        boost::asio::io_context io;
        // Declared before the codecs, so it is destroyed after them: they are given its address.
        delegates_t delegates;
        framed_peer_t uplink_peer(io), client_peer(io), adaptor_peer(io);
        url::uplink_ipc_t uplink(&delegates, uplink_peer.stream());
        url::client_ipc_t client(&delegates, client_peer.stream(), "URL channel client 0");
        adaptor::client_ipc_t local(&delegates, adaptor_peer.stream(), "UrlCheck adaptor client 0");

        url::CheckUrl check;
        check.set_serial(1);
        check.set_url("http://a.example/");
        uplink.send_check_url(check);
        url::UplinkMessage answer;
        answer.mutable_url_result()->set_serial(1);
        answer.mutable_url_result()->set_categories(4);
        uplink_peer.send(answer);

        url::ClientMessage request;
        request.mutable_check_url()->set_serial(2);
        request.mutable_check_url()->set_url("http://b.example/");
        client_peer.send(request);
        url::UrlResult result;
        result.set_serial(2);
        result.set_categories(8);
        client.send_url_result(result);

        uc::ClientMessage local_request;
        local_request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
        local_request.set_serial(3);
        local_request.set_raw_url("http://c.example/");
        adaptor_peer.send(local_request);
        // An empty UrlResult still counts as set, which is why the expected line goes on after the
        // serial with an empty url_result.
        local.send_check_url_response(3, uc::UrlResult());

        // Waits for both directions: delivered reaches 3 with one url_result, one check_url and
        // one raw URL request, and each peer must hold the one message its codec sent. Stopping at
        // the deliveries alone could miss a message still on its way out.
        uplink_peer.run_until([&] {
            uplink_peer.poll();
            client_peer.poll();
            adaptor_peer.poll();
            return delegates.delivered == 3 && uplink_peer.payloads.size() == 1 && client_peer.payloads.size() == 1 &&
                   adaptor_peer.payloads.size() == 1;
        });
        EXPECT_EQ(delegates.errors, 0);
        if (row.traced) {
            // The whole debug list is compared, so a seventh debug line fails the row just as a
            // missing one does.
            auto traced = log.texts(level_t::debug);
            std::sort(traced.begin(), traced.end());
            EXPECT_EQ(traced, sorted_traces) << log.dump();
        } else {
            EXPECT_EQ(log.count("<-- "), 0) << log.dump();
            EXPECT_EQ(log.count("--> "), 0) << log.dump();
        }
    }
    // The static switches outlive the test, so they are turned off for whatever runs next. The
    // EXPECT checks above do not return early, so a failed row still gets here.
    set_switches(false);
}

}  // namespace
