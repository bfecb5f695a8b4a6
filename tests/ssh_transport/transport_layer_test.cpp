/*
 * Tests the transport layer between three scripted collaborators: the packet protocol below it,
 * the key exchange beside it and the timer that triggers new exchanges. The fakes keep their state
 * in shared script objects, so a test can act through a script's delegate pointer and still read
 * the records after the layer has destroyed the fakes. Constructing the layer starts the first key
 * exchange, so KEXINIT is already in sent when a test body begins. What the layer passes upwards
 * ends in layer_recorder_t, and run executes what it has posted to the loop.
 */
#include "support/manual_timer.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/transport_layer_impl.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace vl::ssh::transport;
namespace util = vl::ssh::util;

// A packet protocol that records what is sent and delivers what the test gives it.
struct packets_script_t {
    transport_t::delegate_t* delegate = nullptr;
    std::vector<std::string> sent;
    int receives = 0;
    int newkeys = 0;
    // Zero until the layer sets a limit, which shows that none was set before the first exchange
    // ended.
    std::uint32_t send_limit = 0;
    bool stopped = false;
    bool destroyed = false;
    // Backs the buffer handed to the delegate, so a payload that is held back stays readable until
    // the next deliver.
    std::string delivered;

    void deliver(std::string payload) {
        delivered = std::move(payload);
        delegate->packet_received(boost::asio::buffer(delivered));
    }
};

class fake_packets_t : public transport_t {
public:
    explicit fake_packets_t(std::shared_ptr<packets_script_t> script) : script_(std::move(script)) {}
    // The script outlives this object, so a test can see when the layer's packet protocol was
    // really destroyed.
    ~fake_packets_t() override { script_->destroyed = true; }
    void set_delegate(delegate_t* delegate) override { script_->delegate = delegate; }
    void send_gathered(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                       std::size_t length) override {
        // Joins the head and the first length bytes of the body into one string, so tests compare
        // whole payloads.
        script_->sent.push_back(vl::ssh::util::gathered_payload(head, body, length));
    }
    // Only counts the request; data comes when the test calls deliver. The count shows whether the
    // layer goes on reading.
    void receive_packet() override { ++script_->receives; }
    void set_newkeys(newkeys_t) override { ++script_->newkeys; }
    void set_send_limit(std::uint32_t limit) override { script_->send_limit = limit; }
    void stop() override { script_->stopped = true; }

private:
    std::shared_ptr<packets_script_t> script_;
};

// A key exchange that the test drives by hand.
struct kex_script_t {
    kex_t::delegate_t* delegate = nullptr;
    int active = 0;
    int passive = 0;
    std::vector<std::string> packets;
    // Makes packet_received throw, to show how the layer turns an exception from the exchange into
    // a disconnect. It is not reset, so a new script is needed to get rid of it.
    std::optional<vl::ssh::exception_t> throw_next;
    std::string session = "first exchange hash";
};

class fake_kex_t : public kex_t {
public:
    explicit fake_kex_t(std::shared_ptr<kex_script_t> script) : script_(std::move(script)) {}
    void start_active(delegate_t* delegate) override {
        script_->delegate = delegate;
        ++script_->active;
        // Calls back into the layer before start_active returns, so the layer must be able to send
        // at this point, even during its first exchange.
        delegate->send_kex_packet("KEXINIT");
    }
    void start_passive(delegate_t* delegate, boost::asio::const_buffer payload) override {
        script_->delegate = delegate;
        ++script_->passive;
        // The peer's KEXINIT that triggered the passive exchange is recorded as its first packet.
        script_->packets.push_back(util::to_string(payload));
        delegate->send_kex_packet("KEXINIT");
    }
    void packet_received(boost::asio::const_buffer payload) override {
        if (script_->throw_next) {
            throw *script_->throw_next;
        }
        script_->packets.push_back(util::to_string(payload));
    }
    const std::string& session_id() const override { return script_->session; }

private:
    std::shared_ptr<kex_script_t> script_;
};

struct layer_recorder_t : transport_layer_t::delegate_t {
    std::vector<std::string> packets;
    // A list rather than a single value, so that a failure reported twice is noticed.
    std::vector<vl::ssh::exception_t> failures;
    int kex_done_calls = 0;
    void packet_received(boost::asio::const_buffer payload) override { packets.push_back(util::to_string(payload)); }
    void kex_done() override { ++kex_done_calls; }
    void failed(const vl::ssh::exception_t& error) override { failures.push_back(error); }
};

// A payload is the message number in one byte followed by the rest: message(94, "x") is the two
// bytes 0x5E and 'x'.
std::string message(std::uint8_t number, const std::string& rest = {}) { return std::string(1, char(number)) + rest; }

// SSH_MSG_DISCONNECT: number 1, the reason code, the description and an empty language tag.
std::string disconnect_message(std::uint32_t reason, const std::string& description) {
    std::string payload;
    util::write_byte(payload, 1);
    util::write_uint32(payload, reason);
    util::write_string(payload, description);
    util::write_string(payload, std::string_view());
    return payload;
}

struct transport_layer_fixture_t : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<packets_script_t> packets = std::make_shared<packets_script_t>();
    std::shared_ptr<kex_script_t> kex = std::make_shared<kex_script_t>();
    std::shared_ptr<timer_script_t> timer = std::make_shared<timer_script_t>();
    layer_recorder_t delegate;
    // Declared last and so destroyed first, while the loop and the delegate it was given still
    // exist.
    std::unique_ptr<transport_layer_impl_t> layer;

    // Also called again inside tests that need a fresh layer. Scripts must be replaced before the
    // call, since the fakes take their references here. The assignment destroys the old layer,
    // whose fakes still hold the old scripts, so its parting messages do not reach the new
    // records.
    void SetUp() override {
        layer = std::make_unique<transport_layer_impl_t>(io, &delegate, std::make_unique<fake_kex_t>(kex),
                                                         std::make_unique<fake_packets_t>(packets),
                                                         std::make_unique<manual_timer_t>(timer));
    }
    void run() {
        io.restart();
        io.poll();
    }
    // Plays the exchange reporting success. The keys can be empty because the fake packet protocol
    // only counts them; the session identifier comes from the kex script, not from "hash".
    void finish_kex() { kex->delegate->kex_done(newkeys_t{}, "hash"); }
};

TEST_F(transport_layer_fixture_t, first_key_exchange_starts_at_once_and_arms_the_rekey_triggers) {
    EXPECT_EQ(packets->receives, 1);
    EXPECT_EQ(kex->active, 1);
    EXPECT_EQ(packets->sent, std::vector<std::string>{"KEXINIT"});
    // Neither trigger is set while the first exchange runs. Its end sets both: a timer of
    // 3,600,000 ms, which is one hour, and a send limit of 1,000,000,000.
    EXPECT_FALSE(timer->armed());
    EXPECT_EQ(packets->send_limit, 0u);
    finish_kex();
    EXPECT_EQ(packets->newkeys, 1);
    EXPECT_EQ(delegate.kex_done_calls, 1);
    EXPECT_TRUE(timer->armed());
    EXPECT_EQ(timer->duration, std::chrono::milliseconds(3'600'000));
    EXPECT_EQ(packets->send_limit, 1'000'000'000u);
    EXPECT_EQ(layer->session_id(), "first exchange hash");
}

TEST_F(transport_layer_fixture_t, service_payloads_wait_for_the_end_of_a_rekey_in_order) {
    finish_kex();
    layer->send("a");
    timer->fire();  // the re-key timer starts the second exchange
    EXPECT_EQ(kex->active, 2);
    // Held back along with "c", while KEXDH goes out at once because it belongs to the exchange.
    // finish_kex releases both before "d" is sent, so the order of the calls is kept.
    layer->send("b");
    layer->send("c");
    kex->delegate->send_kex_packet("KEXDH");
    EXPECT_EQ(packets->sent, (std::vector<std::string>{"KEXINIT", "a", "KEXINIT", "KEXDH"}));
    finish_kex();
    layer->send("d");
    EXPECT_EQ(packets->sent, (std::vector<std::string>{"KEXINIT", "a", "KEXINIT", "KEXDH", "b", "c", "d"}));
    EXPECT_EQ(timer->arms, 2);  // re-armed only when the exchange completed
}

TEST_F(transport_layer_fixture_t, send_limit_starts_a_key_exchange_before_the_timer) {
    finish_kex();
    packets->delegate->send_limit_reached();
    EXPECT_EQ(kex->active, 2);
    // Still the arming from the first exchange; the timer is armed again only when an exchange
    // ends.
    EXPECT_EQ(timer->arms, 1);
    packets->delegate->send_limit_reached();  // one exchange at a time
    EXPECT_EQ(kex->active, 2);
}

TEST_F(transport_layer_fixture_t, peer_kexinit_starts_a_passive_exchange_and_service_data_still_flows) {
    finish_kex();
    // This single request stays open while the peer's KEXINIT goes to the exchange, and is then
    // met by the channel data.
    layer->request_packet();
    packets->deliver(message(20, "peer kexinit"));
    EXPECT_EQ(kex->passive, 1);
    packets->deliver(message(94, "channel data"));  // between the peer's KEXINIT and NEWKEYS
    EXPECT_EQ(delegate.packets, std::vector<std::string>{message(94, "channel data")});
}

TEST_F(transport_layer_fixture_t, unrequested_payload_stops_reading_until_asked_for_through_the_loop) {
    finish_kex();
    // With no request open, the layer keeps the payload and issues no further read, so an idle
    // service holds the peer back.
    const int receives = packets->receives;
    packets->deliver(message(94, "early"));
    EXPECT_EQ(packets->receives, receives);
    layer->request_packet();
    // The kept payload is not delivered from inside request_packet, which spares the caller a
    // nested callback; it arrives when the loop runs, and only then does reading resume.
    EXPECT_TRUE(delegate.packets.empty());
    run();
    EXPECT_EQ(delegate.packets, std::vector<std::string>{message(94, "early")});
    EXPECT_EQ(packets->receives, receives + 1);
}

TEST_F(transport_layer_fixture_t, kex_packet_waits_until_the_exchange_asks) {
    // The first exchange is still running and has not asked for a packet, so number 31 is kept
    // back the way service payloads are.
    packets->deliver(message(31, "reply"));
    EXPECT_TRUE(kex->packets.empty());
    kex->delegate->request_packet();
    run();
    EXPECT_EQ(kex->packets, std::vector<std::string>{message(31, "reply")});
}

TEST_F(transport_layer_fixture_t, transport_messages_are_handled_here) {
    finish_kex();
    // One request is enough: messages 2 and 7 do not reach the service and leave it open for
    // number 94.
    layer->request_packet();
    std::string ignore;
    util::write_byte(ignore, 2);
    util::write_string(ignore, std::string_view("padding"));
    packets->deliver(ignore);
    packets->deliver(message(7, "extension info"));
    packets->deliver(message(94, "after"));
    EXPECT_EQ(delegate.packets, std::vector<std::string>{message(94, "after")});
    EXPECT_TRUE(delegate.failures.empty());
}

// SSH_MSG_UNIMPLEMENTED: number 3 and the sequence number of the packet it rejects.
std::string unimplemented_message(std::uint32_t sequence) {
    std::string payload;
    util::write_byte(payload, 3);
    util::write_uint32(payload, sequence);
    return payload;
}

TEST_F(transport_layer_fixture_t, unassigned_numbers_get_unimplemented_with_their_sequence_number_and_are_ignored) {
    // Numbers that no protocol spoken here assigns, from each gap between the assigned ranges.
    const std::uint8_t unassigned[] = {0, 7, 19, 22, 29, 54, 59, 83, 89, 101, 127, 128, 200, 255};
    for (const bool after_kex : {false, true}) {
        TearDown();
        packets = std::make_shared<packets_script_t>();
        kex = std::make_shared<kex_script_t>();
        delegate = layer_recorder_t{};
        SetUp();
        std::uint32_t sequence = 0;
        if (after_kex) {
            // Uses up sequence number 0 on an ordinary reply, which shows that the number counts
            // all packets received, not just the rejected ones. So the list starts at 1 here (0
            // gets 1, 7 gets 2) and at 0 during the exchange.
            kex->delegate->request_packet();
            packets->deliver(message(31, "reply"));
            run();
            finish_kex();
            layer->request_packet();
            sequence = 1;
        }
        for (const std::uint8_t number : unassigned) {
            const int receives = packets->receives;
            packets->sent.clear();
            packets->deliver(message(number, "whatever"));
            EXPECT_EQ(packets->sent, std::vector<std::string>{unimplemented_message(sequence)})
                << unsigned(number) << (after_kex ? " after" : " during") << " the key exchange";
            // Rejecting a message is no failure: the layer reads the next packet at once.
            EXPECT_EQ(packets->receives, receives + 1) << unsigned(number);
            ++sequence;
        }
        EXPECT_TRUE(delegate.packets.empty());
        EXPECT_TRUE(delegate.failures.empty());
        // The peer's own SSH_MSG_UNIMPLEMENTED is taken note of and changes nothing.
        packets->sent.clear();
        packets->deliver(unimplemented_message(5));
        EXPECT_TRUE(packets->sent.empty());
        EXPECT_TRUE(delegate.failures.empty());
        // None of the unassigned numbers reached the exchange; the single entry is the reply
        // delivered before the loop.
        EXPECT_EQ(kex->packets.size(), after_kex ? 1u : 0u);
    }
}

TEST_F(transport_layer_fixture_t, service_messages_before_the_first_key_exchange_ended_are_a_protocol_error) {
    for (const std::uint8_t number : {5, 6, 50, 80, 94}) {
        TearDown();
        packets = std::make_shared<packets_script_t>();
        kex = std::make_shared<kex_script_t>();
        delegate = layer_recorder_t{};
        SetUp();
        // Even an open request must not let the message through, because until the first exchange
        // ends nothing is encrypted or authenticated.
        layer->request_packet();
        packets->deliver(message(number, "early"));
        ASSERT_EQ(delegate.failures.size(), 1u) << unsigned(number);
        EXPECT_EQ(delegate.failures[0].disconnect_reason(), 2u);
        EXPECT_EQ(delegate.failures[0].context(),
                  "Transport layer: Service message before the first key exchange ended");
        EXPECT_TRUE(delegate.packets.empty());
        EXPECT_TRUE(packets->stopped);
    }
    // After it, the same message reaches the service.
    TearDown();
    // The kex script is kept: starting the new layer points its delegate at that layer, so
    // finish_kex reaches the right one.
    packets = std::make_shared<packets_script_t>();
    delegate = layer_recorder_t{};
    SetUp();
    finish_kex();
    layer->request_packet();
    packets->deliver(message(5, "ssh-userauth"));
    EXPECT_EQ(delegate.packets, std::vector<std::string>{message(5, "ssh-userauth")});
}

TEST_F(transport_layer_fixture_t, filter_drops_and_keeps_reading) {
    finish_kex();
    layer->set_message_filter([](boost::asio::const_buffer) { return transport_layer_t::message_treatment_t::drop; });
    layer->request_packet();
    const int receives = packets->receives;
    packets->deliver(message(94, "x"));
    packets->deliver(message(94, "y"));
    EXPECT_TRUE(delegate.packets.empty());
    // A dropped message does not use up the request, so each drop leads to another read.
    EXPECT_EQ(packets->receives, receives + 2);
}

TEST_F(transport_layer_fixture_t, debug_and_disconnect_texts_are_escaped_in_the_log) {
    std::vector<std::string> lines;
    vl::ssh::set_log_function([&lines](const std::string& line) { lines.push_back(line); });
    vl::ssh::set_log_levels(vl::ssh::log_level_t::off);  // always_display needs only a sink
    std::string debug;
    util::write_byte(debug, 4);
    util::write_boolean(debug, true);
    // Unescaped, the line break would let the peer write a log line that looks like one of ours,
    // and the escape sequence would reach a terminal. Control bytes are expected as \x and two hex
    // digits.
    util::write_string(debug, std::string_view("hi\r\nTransport layer: forged\x1b[0m"));
    util::write_string(debug, std::string_view());
    packets->deliver(debug);
    vl::ssh::set_log_levels(vl::ssh::log_level_t::errors);
    packets->deliver(disconnect_message(11, "bye\nforged"));
    // The log function refers to the local lines, so it must be removed before the test returns.
    vl::ssh::set_log_function(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Transport layer: SSH_MSG_DEBUG received: hi\\x0D\\x0ATransport layer: forged\\x1B[0m");
    EXPECT_EQ(lines[1], "Transport layer: disconnect received: 11 (bye\\x0Aforged)");
}

struct failure_row_t {
    const char* what;
    // Takes the fixture as an argument because the scripts are replaced for each row; a captured
    // script would belong to an earlier layer.
    std::function<void(transport_layer_fixture_t&)> cause;
    bool disconnect_sent;
    std::uint32_t reason;
    std::string description;
    boost::system::error_code code;
};

TEST_F(transport_layer_fixture_t, failures_disconnect_and_report_once) {
    const auto ssh = [](vl::ssh::error_t e) { return make_error_code(e); };
    // clang-format off
    std::vector<failure_row_t> rows = {
        {"framing error", [](transport_layer_fixture_t& f) { f.packets->delegate->failed(make_error_code(vl::ssh::error_t::protocol_error)); },
         true, 2, "", ssh(vl::ssh::error_t::protocol_error)},
        {"MAC error", [](transport_layer_fixture_t& f) { f.packets->delegate->failed(make_error_code(vl::ssh::error_t::mac_error)); },
         true, 5, "", ssh(vl::ssh::error_t::mac_error)},
        {"connection reset",
         [](transport_layer_fixture_t& f) { f.packets->delegate->failed({ECONNRESET, boost::system::system_category()}); }, true, 10,
         "", {ECONNRESET, boost::system::system_category()}},
        {"orderly close", [](transport_layer_fixture_t& f) { f.packets->delegate->failed(boost::asio::error::eof); }, true, 11, "",
         boost::asio::error::eof},
        {"IGNORE with a trailing byte",
         [](transport_layer_fixture_t& f) {
             // A well-formed message followed by one byte too many: the layer must insist that the
             // payload is used up completely.
             std::string ignore;
             util::write_byte(ignore, 2);
             util::write_string(ignore, std::string_view("x"));
             f.packets->deliver(ignore + "!");
         },
         true, 2, "Transport layer: Invalid message format", ssh(vl::ssh::error_t::protocol_error)},
        {"empty payload", [](transport_layer_fixture_t& f) { f.packets->deliver(""); }, true, 2, "Unexpected end of packet",
         ssh(vl::ssh::error_t::protocol_error)},
        {"key exchange refused",
         [](transport_layer_fixture_t& f) {
             f.kex->throw_next = vl::ssh::kex_error(make_error_code(vl::ssh::error_t::no_common_mac_algorithm));
             // Without this request the message would be kept back and the exchange would never
             // get to throw.
             f.kex->delegate->request_packet();
             f.packets->deliver(message(31));
         },
         true, 3, "No common MAC algorithm", ssh(vl::ssh::error_t::no_common_mac_algorithm)},
        {"peer's DISCONNECT", [](transport_layer_fixture_t& f) { f.packets->deliver(disconnect_message(7, "no service")); }, false, 7,
         "no service", {7, vl::ssh::disconnect_category()}},
    };
    // clang-format on
    for (const auto& row : rows) {
        TearDown();
        packets = std::make_shared<packets_script_t>();
        kex = std::make_shared<kex_script_t>();
        delegate = layer_recorder_t{};
        SetUp();
        row.cause(*this);
        ASSERT_EQ(delegate.failures.size(), 1u) << row.what;
        const auto& failure = delegate.failures[0];
        EXPECT_EQ(failure.code(), row.code) << row.what;
        EXPECT_EQ(failure.disconnect_reason(), row.reason) << row.what;
        EXPECT_EQ(failure.context(), row.description) << row.what;
        EXPECT_TRUE(packets->stopped) << row.what;
        if (row.disconnect_sent) {
            EXPECT_EQ(packets->sent.back(), disconnect_message(row.reason, row.description)) << row.what;
        } else {
            // A peer that has disconnected gets no DISCONNECT in return; KEXINIT is left from the
            // start of the layer.
            EXPECT_EQ(packets->sent, std::vector<std::string>{"KEXINIT"}) << row.what;
        }
        const auto sent = packets->sent.size();
        layer.reset();  // gone already: nothing more is sent
        EXPECT_EQ(packets->sent.size(), sent) << row.what;
        // The packet protocol may outlive the layer until the loop has run, so its destruction is
        // checked only afterwards.
        run();
        EXPECT_TRUE(packets->destroyed) << row.what;
    }
}

TEST_F(transport_layer_fixture_t, destruction_disconnects_but_close_does_not) {
    // Destroying a layer that has neither failed nor been closed tells the peer, with reason 11.
    // After close, below, the destructor sends nothing.
    layer.reset();
    EXPECT_EQ(packets->sent.back(), disconnect_message(11, "Disconnected by application"));

    packets = std::make_shared<packets_script_t>();
    SetUp();
    layer->close();
    EXPECT_TRUE(packets->stopped);
    layer.reset();
    EXPECT_EQ(packets->sent, std::vector<std::string>{"KEXINIT"});
    run();
    EXPECT_TRUE(packets->destroyed);
}

}  // namespace
