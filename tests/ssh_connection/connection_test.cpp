// The connection layer over a fake transport: dispatch, channel opening in both directions,
// global requests and their reply order, keep-alive with a manual timer, and its end.
#include "connection_fixture.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"

#include <algorithm>

namespace {

using vl::ssh::error_t;
using vl::ssh::make_error_code;

class connection_test : public connection_fixture_t {};

TEST_F(connection_test, unknown_message_numbers_end_the_connection) {
    for (std::uint8_t number : {std::uint8_t{79}, std::uint8_t{83}, std::uint8_t{89}, std::uint8_t{101}}) {
        transport = std::make_shared<transport_script_t>();
        connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_t>(transport));
        connection->start(this);
        transport->deliver(message(number));
        ASSERT_TRUE(transport->disconnected) << int(number);
        EXPECT_EQ(*transport->disconnected,
                  std::make_pair(2u, "ssh-connection: Unexpected message: " + std::to_string(number)));
    }
}

TEST_F(connection_test, peer_opens_are_confirmed_or_refused) {
    transport->deliver(message(90, {"direct-tcpip"s, 42u, 1000u, 500u, raw_t{"where"}}));
    transport->deliver(message(90, {"x11"s, 43u, 0u, 500u}));
    ASSERT_EQ(open_requests, (std::vector<std::string>{"direct-tcpip:where", "x11:"}));
    // A refusal takes no local id: the accepted channel after it gets id 0.
    EXPECT_EQ(open_responders[1](1, "no", "", {}), nullptr);
    EXPECT_EQ(last_sent(), message(92, {43u, 1u, "no"s, ""s}));
    vl::ssh::connection::channel_params_t local;
    local.set_window_size(300);
    local.set_max_packet_size(100);
    auto channel = open_responders[0](0, "", "reply", local);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(last_sent(), message(91, {42u, 0u, 300u, 100u, raw_t{"reply"}}));
    EXPECT_EQ(channel->initial_local_window(), 300u);
    // The peer's window (1000) and maximum packet (500) cut our writes.
    completion_t write;
    const std::string data(1200, 'w');
    channel->async_write_some(boost::asio::buffer(data), write.handler());
    poll();
    EXPECT_EQ(write.bytes, 1000u);
    ASSERT_GE(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent.back().size(), 1 + 4 + 4 + 500u);
    EXPECT_EQ(transport->sent[transport->sent.size() - 2].size(), 1 + 4 + 4 + 500u);
}

TEST_F(connection_test, a_zero_maximum_packet_is_refused_in_both_directions) {
    transport->deliver(message(90, {"session"s, 1u, 10u, 0u}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Invalid channel maximum packet size");
    transport = std::make_shared<transport_script_t>();
    connection = std::make_unique<connection_t>(io, std::make_unique<fake_transport_t>(transport));
    connection->start(this);
    connection->open_channel({"session", "", {}}, [](auto&&...) {});
    transport->deliver(message(91, {0u, 1u, 10u, 0u}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Invalid channel maximum packet size");
}

TEST_F(connection_test, open_answers_reach_their_callbacks_or_end_the_connection) {
    std::vector<std::string> answers;
    connection->open_channel(
        {"session", "payload", {}}, [&](std::uint32_t reason, std::string description, boost::asio::const_buffer,
                                        std::unique_ptr<channel_t> channel) {
            answers.push_back(std::to_string(reason) + " " + description + (channel ? " channel" : " none"));
        });
    EXPECT_EQ(last_sent(), message(90, {"session"s, 0u, 196608u, 49152u, raw_t{"payload"}}));
    transport->deliver(message(92, {0u, 2u, "connect failed"s, ""s}));
    EXPECT_EQ(answers, (std::vector<std::string>{"2 connect failed none"}));
    // The refused open's id is free again.
    auto channel = open();
    EXPECT_TRUE(channel);
    transport->deliver(message(91, {5u, 1u, 10u, 10u}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Channel not found: 5");
}

TEST_F(connection_test, open_failure_with_trailing_bytes_is_a_format_error) {
    connection->open_channel({"session", "", {}}, [](auto&&...) { FAIL(); });
    transport->deliver(message(92, {0u, 2u, "x"s, ""s, raw_t{"!"}}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Invalid message format");
}

TEST_F(connection_test, global_request_replies_leave_in_arrival_order) {
    transport->deliver(message(80, {"first"s, true}));
    transport->deliver(message(80, {"quiet"s, false}));
    transport->deliver(message(80, {"third"s, true}));
    ASSERT_EQ(global_requests, (std::vector<std::string>{"first", "quiet", "third"}));
    transport->sent.clear();
    global_responders[2](true, "three");
    global_responders[0](false, "ignored");
    // The quiet request holds its place until it is answered, though it gets no reply.
    EXPECT_EQ(transport->numbers(), (std::vector<unsigned>{82}));
    global_responders[1](true, "");
    EXPECT_EQ(transport->sent, (std::vector<std::string>{message(82), message(81, {raw_t{"three"}})}));
}

TEST_F(connection_test, global_request_replies_match_what_we_sent_in_order) {
    std::vector<std::string> replies;
    connection->send_global_request("a", "", [&](bool ok, boost::asio::const_buffer data) {
        replies.push_back("a" + std::to_string(ok) + vl::ssh::util::to_string(data));
    });
    connection->send_global_request("no reply", "x", nullptr);
    connection->send_global_request("b", "", [&](bool ok, boost::asio::const_buffer data) {
        replies.push_back("b" + std::to_string(ok) + vl::ssh::util::to_string(data));
    });
    EXPECT_EQ(transport->sent[1], message(80, {"no reply"s, false, raw_t{"x"}}));
    transport->deliver(message(81, {raw_t{"port"}}));
    transport->deliver(message(82));
    EXPECT_EQ(replies, (std::vector<std::string>{"a1port", "b0"}));
    transport->deliver(message(81));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Unexpected message: 81");
}

TEST_F(connection_test, request_failure_with_bytes_after_it_is_a_format_error) {
    connection->send_global_request("a", "", [](bool, boost::asio::const_buffer) {});
    transport->deliver(message(82, {raw_t{"?"}}));
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(transport->disconnected->second, "ssh-connection: Invalid message format");
}

TEST_F(connection_test, keepalive_sends_three_requests_and_the_fourth_quiet_tick_loses_the_connection) {
    auto channel = open();
    connection->set_keepalive_parameters(1000, 3);
    ASSERT_TRUE(timer->armed());
    EXPECT_EQ(timer->duration, std::chrono::milliseconds(1000));
    const std::string keepalive = message(80, {"keep-alive@tarnd.example"s, true});
    for (int tick = 1; tick <= 3; ++tick) {
        timer->fire();
        EXPECT_EQ(last_sent(), keepalive) << tick;
        ASSERT_TRUE(timer->armed());
    }
    // Any packet, the peer's failure reply included, makes the peer count as alive again.
    transport->deliver(message(82));
    for (int tick = 1; tick <= 3; ++tick) {
        timer->fire();
    }
    EXPECT_TRUE(failures.empty());
    completion_t read;
    std::vector<char> buffer(4);
    channel->async_read_some(boost::asio::buffer(buffer), read.handler());
    const std::size_t sent = transport->sent.size();
    timer->fire();
    const auto lost = make_error_code(vl::ssh::disconnect_reason_t::connection_lost);
    ASSERT_EQ(failures, (std::vector<boost::system::error_code>{lost}));
    EXPECT_EQ(lost.message(), "Disconnected: connection lost");
    EXPECT_TRUE(transport->closed);
    EXPECT_FALSE(transport->disconnected);
    EXPECT_EQ(transport->sent.size(), sent);
    EXPECT_EQ(read.error, lost);
    EXPECT_FALSE(timer->armed());
    connection.reset();
    poll();
    EXPECT_FALSE(transport->disconnected);
    EXPECT_TRUE(transport->destroyed);
}

TEST_F(connection_test, a_peer_that_asks_without_reading_is_no_longer_read_above_the_pause_mark) {
    connection->set_keepalive_parameters(1000, 3);
    // Each request is answered with 64 KiB, and the output never drains: the peer reads nothing.
    const std::string reply(65536, 'r');
    int asked = 0;
    while (transport->requests > 0 && asked < 100) {
        transport->deliver(message(80, {"big"s, true}));
        global_responders.back()(true, reply);
        ++asked;
    }
    EXPECT_EQ(transport->requests, 0);
    EXPECT_TRUE(connection->reading_paused());
    EXPECT_GT(connection->queued_output(), connection_t::input_pause_mark);
    // Reading stops with the first packet handled above the mark, not later.
    EXPECT_LE(connection->queued_output(),
              connection_t::input_pause_mark + 2 * (reply.size() + 1 + connection_t::packet_overhead));
    // Quiet from now on, the peer is lost after the keep-alive rounds.
    for (int tick = 1; tick <= 4; ++tick) {
        timer->fire();
    }
    EXPECT_EQ(failures,
              (std::vector<boost::system::error_code>{make_error_code(vl::ssh::disconnect_reason_t::connection_lost)}));
    EXPECT_TRUE(transport->closed);
}

TEST_F(connection_test, reading_resumes_when_the_output_drains) {
    const std::string reply(65536, 'r');
    while (!connection->reading_paused() && global_responders.size() < 100) {
        transport->deliver(message(80, {"big"s, true}));
        global_responders.back()(true, reply);
    }
    ASSERT_TRUE(connection->reading_paused());
    EXPECT_EQ(transport->requests, 0);
    connection->output_drained();
    EXPECT_FALSE(connection->reading_paused());
    EXPECT_EQ(connection->queued_output(), 0u);
    EXPECT_EQ(transport->requests, 1);
    // Below the mark every handled packet asks for the next one.
    transport->deliver(message(80, {"small"s, true}));
    EXPECT_EQ(transport->requests, 1);
}

TEST_F(connection_test, the_peers_request_types_and_refusal_texts_are_escaped_in_the_log) {
    auto channel = open();  // our local id 0
    std::vector<std::string> lines;
    vl::ssh::set_log_function([&lines](const std::string& line) { lines.push_back(line); });
    vl::ssh::set_log_levels(vl::ssh::log_level_t::information);
    transport->deliver(message(98, {0u, "exit\nChannel: forged\x1b"s, false}));
    transport->deliver(message(80, {"name\r\nConnection: forged"s, false}));
    connection->open_channel({"session", "", {}}, [](auto&&...) {});  // local id 1
    transport->deliver(message(92, {1u, 2u, "no\nway"s, ""s}));
    vl::ssh::set_log_function(nullptr);
    vl::ssh::set_log_levels(vl::ssh::log_level_t::off);
    const auto has = [&lines](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("type='exit\\x0AChannel: forged\\x1B'")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("type=name\\x0D\\x0AConnection: forged")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("description='no\\x0Away'")) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    }
}

TEST_F(connection_test, keepalive_off_stops_the_timer_and_restores_a_filter_that_keeps_everything) {
    connection->set_keepalive_parameters(1000, 3);
    connection->set_keepalive_parameters(0, 3);
    EXPECT_FALSE(timer->armed());
    EXPECT_EQ(transport->filters_set, 2);
    EXPECT_EQ(transport->filter(boost::asio::buffer(message(80, {"x"s, false}))),
              vl::ssh::transport::transport_layer_t::message_treatment_t::process);
}

TEST_F(connection_test, disconnect_drops_pending_opens_and_tells_the_delegate_nothing) {
    bool called = false;
    connection->open_channel({"session", "", {}}, [&](auto&&...) { called = true; });
    connection->send_global_request("a", "", [&](bool, boost::asio::const_buffer) { called = true; });
    connection->disconnect(11, "done");
    EXPECT_EQ(*transport->disconnected, std::make_pair(11u, "done"s));
    // An ended connection sends nothing more and calls nothing back.
    const std::size_t sent = transport->sent.size();
    connection->open_channel({"session", "", {}}, [&](auto&&...) { called = true; });
    connection->send_global_request("b", "", [&](bool, boost::asio::const_buffer) { called = true; });
    poll();
    EXPECT_EQ(transport->sent.size(), sent);
    EXPECT_FALSE(called);
    EXPECT_TRUE(failures.empty());
}

TEST_F(connection_test, destroying_a_live_connection_disconnects_with_reason_11) {
    connection.reset();
    ASSERT_TRUE(transport->disconnected);
    EXPECT_EQ(*transport->disconnected, std::make_pair(11u, ""s));
}

TEST_F(connection_test, transport_failure_reaches_channels_and_delegate_with_its_code) {
    auto channel = open();
    completion_t read;
    std::vector<char> buffer(4);
    channel->async_read_some(boost::asio::buffer(buffer), read.handler());
    const vl::ssh::exception_t error(make_error_code(error_t::mac_error), 5, "");
    transport->delegate->failed(error);
    EXPECT_EQ(read.error, make_error_code(error_t::mac_error));
    EXPECT_EQ(failures, (std::vector<boost::system::error_code>{make_error_code(error_t::mac_error)}));
}

}  // namespace
