// Node links over a real SSH connection on loopback, our library on both ends.
#include "link_recorders.hpp"
#include "support/log_capture.hpp"
#include "ssh_pair.hpp"

#include "tn/link/channel_message_stream.hpp"
#include "tn/link/link.hpp"
#include "tn/link/link_store.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tn::link::link_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* echo_type = "echo@tarnd.example";

// Link A on the client end, link B on the server end, both started.
struct link_pair_t {
    boost::asio::io_context io;
    std::unique_ptr<link_t> a;
    std::unique_ptr<link_t> b;
    link_closed_recorder_t a_delegate;
    link_closed_recorder_t b_delegate;

    link_pair_t() {
        ssh_pair_t pair = make_ssh_pair(io);
        a = std::make_unique<link_t>(io, std::move(pair.client));
        b = std::make_unique<link_t>(io, std::move(pair.server));
        a->set_name("A");
        b->set_name("B");
        a->start(&a_delegate);
        b->start(&b_delegate);
    }

    // Opens a channel of the echo type from A; B's acceptor must be registered.
    link_t::channel_iterator open_from_a(channel_recorder_t& delegate, accept_all_t& acceptor) {
        request_outcome_t outcome;
        const std::size_t before = acceptor.accepted.size();
        a->request_channel(echo_type, "hi", &delegate, outcome.callback());
        EXPECT_TRUE(run_until(io, [&] { return outcome.called; }));
        EXPECT_FALSE(outcome.error) << *outcome.error;
        EXPECT_EQ(acceptor.accepted.size(), before + 1);
        return outcome.channel;
    }
};

TEST(node_link, unknown_channel_type_is_refused_with_reason_1_and_no_description) {
    log_capture_t log;
    link_pair_t links;
    channel_recorder_t delegate;
    request_outcome_t outcome;
    links.a->request_channel("session", "", &delegate, outcome.callback());
    ASSERT_TRUE(run_until(links.io, [&] { return outcome.called; }));
    ASSERT_TRUE(outcome.exception);
    EXPECT_EQ(tn::util::exception_error_code(outcome.exception),
              make_error_code(vl::ssh::open_channel_failure_t::administratively_prohibited));
    // An empty description leaves the code's own message as the text.
    EXPECT_EQ(*outcome.error, vl::ssh::open_channel_failure_category().message(1));
    EXPECT_TRUE(outcome.reply.empty());
    EXPECT_TRUE(log.has("0 Link B: channel session request received"));
    EXPECT_TRUE(log.has("0 Link B: no channel acceptors are registered for channel session; rejecting"));
}

TEST(node_link, accepted_channel_carries_reply_data_and_messages_both_ways) {
    link_pair_t links;
    accept_all_t acceptor(*links.b);
    accept_all_t second(*links.b);
    const auto registration = links.b->register_channel_acceptor(echo_type, &acceptor);
    // A second acceptor for the same type does not replace the first.
    EXPECT_EQ(links.b->register_channel_acceptor(echo_type, &second), registration);

    channel_recorder_t delegate;
    request_outcome_t outcome;
    links.a->request_channel(echo_type, "hello", &delegate, outcome.callback());
    ASSERT_TRUE(run_until(links.io, [&] { return outcome.called; }));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.reply, "reply:hello");
    ASSERT_EQ(acceptor.accepted.size(), 1u);
    EXPECT_TRUE(second.accepted.empty());

    links.a->send(outcome.channel, "to b");
    links.a->send(outcome.channel, "");
    links.b->send(acceptor.accepted[0], "to a");
    channel_recorder_t& far = acceptor.channels.front();
    ASSERT_TRUE(run_until(links.io, [&] { return far.messages.size() == 2 && delegate.messages.size() == 1; }));
    EXPECT_THAT(far.messages, ElementsAre("to b", ""));
    EXPECT_THAT(delegate.messages, ElementsAre("to a"));

    // Without the registration the type is refused again.
    links.b->unregister_channel_acceptor(registration);
    request_outcome_t refused;
    links.a->request_channel(echo_type, "", &delegate, refused.callback());
    ASSERT_TRUE(run_until(links.io, [&] { return refused.called; }));
    EXPECT_EQ(tn::util::exception_error_code(refused.exception),
              make_error_code(vl::ssh::open_channel_failure_t::administratively_prohibited));
}

TEST(node_link, largest_message_is_delivered_and_one_byte_more_ends_the_channel) {
    link_pair_t links;
    accept_all_t acceptor(*links.b);
    links.b->register_channel_acceptor(echo_type, &acceptor);
    channel_recorder_t delegate;
    const link_t::channel_iterator channel = links.open_from_a(delegate, acceptor);
    channel_recorder_t& far = acceptor.channels.front();

    std::string largest(67'108'864, 'x');
    largest.front() = 'a';
    largest.back() = 'z';
    links.a->send(channel, largest);
    ASSERT_TRUE(run_until(
        links.io, [&] { return !far.messages.empty() || far.closed; }, std::chrono::seconds(120)));
    ASSERT_FALSE(far.closed) << *far.closed;
    ASSERT_EQ(far.messages.size(), 1u);
    EXPECT_TRUE(far.messages[0] == largest);
    far.messages.clear();

    links.a->send(channel, std::string(67'108'865, 'y'));
    ASSERT_TRUE(run_until(
        links.io, [&] { return far.closed && delegate.closed; }, std::chrono::seconds(120)));
    EXPECT_EQ(*far.closed, "Received message size is too big: 67108865");
    EXPECT_TRUE(far.messages.empty());
    // The receiving end closed the channel, which ends the sender's side too.
    EXPECT_THAT(*delegate.closed, HasSubstr("Channel has been closed"));
    EXPECT_TRUE(links.a->is_open());
    EXPECT_TRUE(links.b->is_open());
}

TEST(node_link, link_failure_reaches_channels_then_requests_then_the_link_delegate) {
    link_pair_t links;
    accept_all_t acceptor(*links.b);
    links.b->register_channel_acceptor(echo_type, &acceptor);
    std::vector<std::string> events;
    channel_recorder_t first;
    channel_recorder_t second;
    first.name = "first";
    second.name = "second";
    first.events = second.events = links.a_delegate.events = &events;
    links.open_from_a(first, acceptor);
    links.open_from_a(second, acceptor);

    request_outcome_t pending;
    links.a->request_channel(echo_type, "", nullptr, pending.callback(&events));
    // B goes away: its destruction disconnects the SSH connection.
    links.b.reset();
    ASSERT_TRUE(run_until(links.io, [&] { return links.a_delegate.closed.has_value(); }));
    EXPECT_FALSE(links.a->is_open());

    const std::string text = *links.a_delegate.closed;
    EXPECT_THAT(text, StartsWith("SSH connection: "));
    EXPECT_THAT(events, ElementsAre("first: " + text, "second: " + text, "request: " + text, "link: " + text));
    EXPECT_EQ(tn::util::exception_error_code(pending.exception),
              make_error_code(vl::ssh::disconnect_reason_t::by_application));
}

TEST(node_link, a_channel_closed_by_the_peer_leaves_the_others_alone) {
    link_pair_t links;
    accept_all_t acceptor(*links.b);
    links.b->register_channel_acceptor(echo_type, &acceptor);
    channel_recorder_t ending;
    channel_recorder_t staying;
    links.open_from_a(ending, acceptor);
    const link_t::channel_iterator kept = links.open_from_a(staying, acceptor);

    // The message leaves before the close in the same turn and arrives before the end.
    links.b->send(acceptor.accepted[0], "last words");
    links.b->close_channel(acceptor.accepted[0]);
    ASSERT_TRUE(run_until(links.io, [&] { return ending.closed.has_value(); }));
    EXPECT_THAT(ending.messages, ElementsAre("last words"));
    EXPECT_THAT(*ending.closed, HasSubstr("Channel has been closed"));

    links.a->send(kept, "still here");
    links.b->send(acceptor.accepted[1], "me too");
    channel_recorder_t& far = acceptor.channels.back();
    ASSERT_TRUE(run_until(links.io, [&] { return far.messages.size() == 1 && staying.messages.size() == 1; }));
    EXPECT_THAT(far.messages, ElementsAre("still here"));
    EXPECT_THAT(staying.messages, ElementsAre("me too"));
    EXPECT_FALSE(staying.closed);
    EXPECT_FALSE(far.closed);
    EXPECT_FALSE(links.a_delegate.closed);
}

TEST(node_link, three_sends_in_one_turn_leave_as_one_write_and_then_one_of_two) {
    link_pair_t links;
    accept_all_t acceptor(*links.b);
    links.b->register_channel_acceptor(echo_type, &acceptor);
    channel_recorder_t delegate;
    const link_t::channel_iterator channel = links.open_from_a(delegate, acceptor);

    std::vector<std::string> data_lines;
    vl::ssh::set_log_level(vl::ssh::log_facility_t::channel, vl::ssh::log_level_t::information);
    vl::ssh::set_log_function([&data_lines](const std::string& line) {
        if (line.find("sending SSH_MSG_CHANNEL_DATA") != std::string::npos) {
            data_lines.push_back(line);
        }
    });
    links.a->send(channel, std::string(10, '1'));
    links.a->send(channel, std::string(20, '2'));
    links.a->send(channel, std::string(30, '3'));
    channel_recorder_t& far = acceptor.channels.front();
    ASSERT_TRUE(run_until(links.io, [&] { return far.messages.size() == 3; }));
    vl::ssh::set_log_function(nullptr);
    // Each message is its 4-byte length and its bytes: 14, then 24 + 34.
    EXPECT_THAT(data_lines, ElementsAre("Channel (0, 0): sending SSH_MSG_CHANNEL_DATA (14 bytes)",
                                        "Channel (0, 0): sending SSH_MSG_CHANNEL_DATA (58 bytes)"));
    EXPECT_THAT(far.messages, ElementsAre(std::string(10, '1'), std::string(20, '2'), std::string(30, '3')));
}

// The requester of a channel goes away (its token dropped the completion, and the stream the
// completion held went with it) before the peer confirms: the link closes the confirmed
// channel instead of handing the peer's messages to the destroyed stream.
TEST(node_link, channel_confirmed_after_its_requester_is_gone_is_closed) {
    boost::asio::io_context io;
    tn::link::link_store_t store(io);
    ssh_pair_t pair = make_ssh_pair(io);
    auto a = std::make_unique<link_t>(io, std::move(pair.client));
    a->set_name("A2");
    link_t b(io, std::move(pair.server));
    link_closed_recorder_t b_delegate;
    b.start(&b_delegate);
    accept_all_t acceptor(b);
    b.register_channel_acceptor(echo_type, &acceptor);
    const auto position = store.add_link(tn::link::node_id_t(7), std::move(a));
    link_t& link = position->second->link();

    {
        tn::util::callback_wrapper_t requester;
        auto stream = std::make_shared<tn::link::channel_message_stream_t>(io, store.make_link_ref(position));
        tn::link::channel_message_stream_t* const delegate = stream.get();
        link.request_channel(echo_type, "", delegate,
                             requester.wrap([stream](std::exception_ptr, boost::asio::const_buffer,
                                                     link_t::channel_iterator) { ADD_FAILURE() << "dropped"; }));
        requester.cancel();
    }
    ASSERT_TRUE(run_until(io, [&] { return acceptor.accepted.size() == 1; }));
    b.send(acceptor.accepted[0], "anyone there?");
    channel_recorder_t& far = acceptor.channels.front();
    ASSERT_TRUE(run_until(io, [&] { return far.closed.has_value(); }));
    EXPECT_THAT(*far.closed, HasSubstr("Channel has been closed"));
    EXPECT_TRUE(link.is_open());
}

}  // namespace
