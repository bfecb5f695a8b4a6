// Node-link cases that need the peer's packets in a chosen order, over a scripted transport.
#include "scripted_connection.hpp"
#include "link_recorders.hpp"
#include "support/log_capture.hpp"

#include "tn/channel/error.hpp"
#include "tn/util/exception.hpp"
#include "vl/ssh/connection/messages.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

namespace messages = vl::ssh::connection::messages;
using tn::link::link_t;

// A started link over a scripted transport, with its log captured. Members are destroyed in
// reverse order, so the link goes while the io context it was built on still exists.
struct scripted_link_t {
    log_capture_t log;
    boost::asio::io_context io;
    // Shared with the connection, so a test can still read what was sent after the link has been
    // destroyed.
    std::shared_ptr<transport_script_t> transport = std::make_shared<transport_script_t>();
    std::unique_ptr<link_t> link = std::make_unique<link_t>(io, make_scripted_connection(io, transport));
    link_closed_recorder_t delegate;

    scripted_link_t() {
        link->set_name("L");
        link->start(&delegate);
    }
    void settle() {
        // A poll that runs out of work leaves the context stopped, and a further poll would return
        // without running anything; restart makes repeated calls work.
        io.restart();
        io.poll();
    }
};

// Holds requests without answering them.
struct hold_requests_t : link_t::channel_acceptor_delegate_t {
    std::vector<link_t::incoming_channel_t> held;
    void on_channel_request(const std::string&, boost::asio::const_buffer,
                            link_t::incoming_channel_t request) override {
        held.push_back(request);
    }
};

TEST(node_link_scripted, every_global_request_is_answered_with_failure_later) {
    scripted_link_t fixture;
    std::string keepalive;
    vl::ssh::util::write_byte(keepalive, messages::global_request);
    vl::ssh::util::write_string(keepalive, "keep-alive@tarnd.example");
    // The want-reply flag: SSH answers a global request only when it is true.
    vl::ssh::util::write_boolean(keepalive, true);
    fixture.transport->deliver(keepalive);
    // Nothing may be sent from within the delivery itself; the answer appears only once the loop
    // has run.
    EXPECT_TRUE(fixture.transport->sent_of(messages::request_failure).empty());
    fixture.settle();
    EXPECT_EQ(fixture.transport->sent_of(messages::request_failure),
              std::vector<std::string>{std::string(1, static_cast<char>(messages::request_failure))});
}

TEST(node_link_scripted, the_peers_channel_type_is_escaped_in_the_log) {
    scripted_link_t fixture;
    // The type carries a newline and a terminal escape. Written raw, the newline would start a
    // second log line that looks like the link's own.
    fixture.transport->deliver(channel_open_packet("echo\nLink L: forged\x1b[0m", 4));
    EXPECT_TRUE(fixture.log.has("0 Link L: channel echo\\x0ALink L: forged\\x1B[0m request received"))
        << ::testing::PrintToString(fixture.log.lines());
    EXPECT_TRUE(fixture.log.has(
        "0 Link L: no channel acceptors are registered for channel echo\\x0ALink L: forged\\x1B[0m; rejecting"));
    for (const std::string& line : fixture.log.lines()) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    }
}

TEST(node_link_scripted, a_request_rejected_after_the_link_closed_sends_nothing) {
    scripted_link_t fixture;
    hold_requests_t acceptor;
    fixture.link->register_channel_acceptor("held", &acceptor);
    fixture.transport->deliver(channel_open_packet("held", 4));
    ASSERT_EQ(acceptor.held.size(), 1u);
    // The link closes during this call, before the loop runs, while the acceptor still holds its
    // request.
    fixture.transport->fail();
    ASSERT_TRUE(fixture.delegate.closed);
    fixture.link->reject_channel(
        acceptor.held[0], tn::util::make_exception(make_error_code(tn::channel::refusal_t::incompatible_versions)));
    // Running the loop first means that a failure packet queued for later would be seen by the
    // check below. The rejection is still logged.
    fixture.settle();
    EXPECT_TRUE(fixture.transport->sent_of(messages::channel_open_failure).empty());
    EXPECT_TRUE(fixture.log.has("0 Link L: channel request rejected: incompatible protocol versions"));
}

TEST(node_link_scripted, refusals_keep_their_codes_and_texts_on_the_wire) {
    scripted_link_t fixture;
    hold_requests_t acceptor;
    fixture.link->register_channel_acceptor("held", &acceptor);
    fixture.transport->deliver(channel_open_packet("held", 4));
    // The peer numbers its two channels 4 and 5, and the recipient field of each failure repeats
    // that number, which ties the refusal to its request.
    fixture.transport->deliver(channel_open_packet("held", 5));
    ASSERT_EQ(acceptor.held.size(), 2u);
    fixture.link->reject_channel(
        acceptor.held[0],
        tn::util::make_exception("versions differ", make_error_code(tn::channel::refusal_t::incompatible_versions)));
    // An int is not a std::exception and carries no error code, so this covers the fallback:
    // reason 1 instead of the 0xFE000002 that incompatible_versions gives.
    fixture.link->reject_channel(acceptor.held[1], std::make_exception_ptr(42));
    // Answering twice does nothing the second time.
    fixture.link->reject_channel(acceptor.held[1], std::make_exception_ptr(42));
    const auto failures = fixture.transport->sent_of(messages::channel_open_failure);
    // Three rejections but two packets: the repeated one for channel 5 sent nothing.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(parse_open_failure(failures[0]).recipient, 4u);
    EXPECT_EQ(parse_open_failure(failures[0]).reason, 0xFE000002u);
    EXPECT_EQ(parse_open_failure(failures[0]).description, "versions differ");
    EXPECT_EQ(parse_open_failure(failures[1]).recipient, 5u);
    EXPECT_EQ(parse_open_failure(failures[1]).reason, 1u);
    EXPECT_EQ(parse_open_failure(failures[1]).description, "");
    EXPECT_TRUE(fixture.log.has("0 Link L: channel request rejected"));
}

TEST(node_link_scripted, destroying_the_link_aborts_its_requests_later_and_disconnects) {
    scripted_link_t fixture;
    channel_recorder_t channel;
    request_outcome_t outcome;
    fixture.link->request_channel("echo", "", &channel, outcome.callback());
    ASSERT_EQ(fixture.transport->sent_of(messages::channel_open).size(), 1u);
    fixture.link.reset();
    EXPECT_EQ(fixture.transport->disconnect_reason(), 11u);
    // The destructor must not call back into its owner; the callback waits for the loop, which
    // outlives the link here.
    EXPECT_FALSE(outcome.called);
    fixture.settle();
    EXPECT_TRUE(outcome.called);
    EXPECT_EQ(outcome.error, "Operation aborted");
    // An abort has a text but no error code, which tells it apart from a refusal by the peer.
    EXPECT_FALSE(tn::util::exception_error_code(outcome.exception));
    // The link's delegate hears nothing when the owner itself destroys the link.
    EXPECT_FALSE(fixture.delegate.closed);
}

TEST(node_link_scripted, a_refused_request_gets_the_peers_reason) {
    scripted_link_t fixture;
    channel_recorder_t channel;
    request_outcome_t outcome;
    fixture.link->request_channel("echo", "", &channel, outcome.callback());
    std::string failure;
    vl::ssh::util::write_byte(failure, messages::channel_open_failure);
    // The recipient is our number for the channel; the first channel of a connection gets 0. The
    // reason code follows, then two strings, the description and the language tag, which the
    // packet format requires.
    vl::ssh::util::write_uint32(failure, 0);
    vl::ssh::util::write_uint32(failure, 0xFE000002u);
    vl::ssh::util::write_string(failure, "");
    vl::ssh::util::write_string(failure, "");
    fixture.transport->deliver(failure);
    // The callback runs within the delivery, so no settle is needed, unlike the abort when a link
    // is destroyed.
    ASSERT_TRUE(outcome.called);
    // The reason number maps back to the same refusal_t code that produces it when this side
    // rejects a request.
    EXPECT_EQ(tn::util::exception_error_code(outcome.exception),
              make_error_code(tn::channel::refusal_t::incompatible_versions));
    EXPECT_EQ(outcome.error, "incompatible protocol versions");
    // The channel never opened, so only the request callback reports the failure and the channel's
    // delegate is not told of a close.
    EXPECT_FALSE(channel.closed);
}

}  // namespace
