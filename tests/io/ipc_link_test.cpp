#include "io/fake_byte_stream.hpp"
#include "io/fake_message_stream.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tn::io::ipc_link_t;
using tn::io::message_buffer_t;
using tn::io::test::message_stream_script_t;
using batches_t = std::vector<std::vector<std::string>>;

message_buffer_t buffer_of(const std::string& text) {
    message_buffer_t buffer(static_cast<std::uint32_t>(text.size()));
    std::memcpy(buffer.data.get(), text.data(), text.size());
    return buffer;
}

std::runtime_error failure("peer went away");

// A delegate that records what the link reports and can react from inside its callbacks.
struct recording_delegate_t : ipc_link_t::delegate_t {
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::function<void()> inside_on_message;
    std::function<void()> inside_on_error;

    void on_message(const char* data, int size) override {
        messages.emplace_back(data, static_cast<std::size_t>(size));
        if (inside_on_message) {
            inside_on_message();
        }
    }
    void on_error(std::exception_ptr error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            errors.emplace_back(e.what());
        }
        if (inside_on_error) {
            inside_on_error();
        }
    }
};

struct link_fixture_t {
    boost::asio::io_context context;
    std::shared_ptr<message_stream_script_t> script = std::make_shared<message_stream_script_t>();
    recording_delegate_t delegate;
    std::unique_ptr<ipc_link_t> link =
        std::make_unique<ipc_link_t>(&delegate, std::make_unique<tn::io::test::fake_message_stream_t>(context, script));
    std::vector<std::string> completions;

    void send(const std::string& text, std::function<void()> also = nullptr) {
        link->send(buffer_of(text), [this, text, also](std::exception_ptr error) {
            EXPECT_FALSE(error);
            completions.push_back(text);
            if (also) {
                also();
            }
        });
    }
};

TEST(ipc_link, messages_queued_during_a_write_form_the_next_batch) {
    link_fixture_t f;
    f.send("m1");
    f.send("m2");
    f.send("m3");
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}}));
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1"}));
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}, {"m2", "m3"}}));
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(f.script->sends.size(), 2u);  // idle again: nothing more to write

    f.link->send(buffer_of(""), nullptr);  // no completion, empty message
    f.send("m4");
    EXPECT_EQ(f.script->sends.back(), (std::vector<std::string>{""}));
    f.script->complete_send();
    EXPECT_EQ(f.script->sends.back(), (std::vector<std::string>{"m4"}));
    f.script->complete_send();
    EXPECT_EQ(f.completions.back(), "m4");
}

TEST(ipc_link, a_completion_that_sends_goes_into_the_next_batch) {
    link_fixture_t f;
    f.send("m1", [&] { f.send("from completion 1"); });
    f.send("m2");
    f.script->complete_send();
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}, {"m2", "from completion 1"}}));
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1", "m2", "from completion 1"}));
}

TEST(ipc_link, a_failure_mid_batch_reports_once_and_completes_nothing) {
    struct case_t {
        const char* name;
        std::function<void(message_stream_script_t&)> fail;
    };
    const std::vector<case_t> cases = {
        {"write fails", [](message_stream_script_t& s) { s.complete_send(std::make_exception_ptr(failure)); }},
        {"receive fails", [](message_stream_script_t& s) { s.fail_receive(std::make_exception_ptr(failure)); }},
    };
    for (const auto& c : cases) {
        link_fixture_t f;
        f.send("m1");
        f.send("m2");
        f.send("m3");
        c.fail(*f.script);
        EXPECT_TRUE(f.script->destroyed) << c.name;
        EXPECT_EQ(f.delegate.errors, (std::vector<std::string>{"peer went away"})) << c.name;
        f.send("after failure");
        f.context.run();
        EXPECT_TRUE(f.completions.empty()) << c.name;
        EXPECT_EQ(f.delegate.errors.size(), 1u) << c.name;
        EXPECT_EQ(f.script->sends, (batches_t{{"m1"}})) << c.name;
    }
}

TEST(ipc_link, receives_in_order_and_only_after_the_delegate_returned) {
    link_fixture_t f;
    EXPECT_EQ(f.script->receive_calls, 1);
    std::vector<int> outstanding_during_call;
    f.delegate.inside_on_message = [&] { outstanding_during_call.push_back(f.script->receive_calls); };
    for (const std::string message : {"first", "", "third"}) {
        f.script->deliver(message);
        EXPECT_FALSE(f.script->read_handler);
        f.context.run();
        f.context.restart();
    }
    EXPECT_EQ(f.delegate.messages, (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(outstanding_during_call, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.script->receive_calls, 4);
}

TEST(ipc_link, the_delegate_may_destroy_the_link_inside_its_callbacks) {
    {
        link_fixture_t f;
        f.send("queued");
        f.delegate.inside_on_message = [&] { f.link.reset(); };
        f.script->deliver("last");
        EXPECT_TRUE(f.script->destroyed);
        f.context.run();  // the posted next receive finds the link gone
        EXPECT_EQ(f.script->receive_calls, 1);
        EXPECT_TRUE(f.completions.empty());
    }
    {
        link_fixture_t f;
        f.delegate.inside_on_error = [&] { f.link.reset(); };
        f.script->fail_receive(std::make_exception_ptr(failure));
        f.context.run();
        EXPECT_EQ(f.delegate.errors.size(), 1u);
    }
}

TEST(ipc_link, destroying_the_link_drops_queued_messages_silently) {
    link_fixture_t f;
    f.send("m1");
    f.send("m2");
    f.link.reset();
    f.context.run();
    EXPECT_TRUE(f.script->destroyed);
    EXPECT_TRUE(f.completions.empty());
    EXPECT_TRUE(f.delegate.errors.empty());
}

TEST(ipc_link, each_batch_is_one_gathered_write_on_the_byte_stream) {
    boost::asio::io_context context;
    auto record = std::make_shared<tn::io::test::byte_stream_record_t>();
    recording_delegate_t delegate;
    using stream_t = tn::io::length_prefixed_message_stream_t<tn::io::test::fake_byte_stream_t>;
    record->input.push_back(std::string(4, '\0'));  // one empty message, then silence
    record->wait_at_end = true;
    std::vector<std::string> completions;
    ipc_link_t link(&delegate, std::make_unique<stream_t>(tn::io::test::fake_byte_stream_t(context, record)));
    for (const std::string text : {"one", "two", "three", "four"}) {
        link.send(buffer_of(text), [&, text](std::exception_ptr) { completions.push_back(text); });
    }
    context.run();
    ASSERT_EQ(record->write_calls.size(), 2u);
    EXPECT_EQ(record->write_calls[0].bytes, std::string("\x03\0\0\0one", 7));
    EXPECT_EQ(record->write_calls[1].buffer_count, 6u);
    EXPECT_EQ(completions, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(record->written.substr(7), std::string("\x03\0\0\0two\x05\0\0\0three\x04\0\0\0four", 24));
    EXPECT_EQ(delegate.messages, (std::vector<std::string>{""}));
    EXPECT_TRUE(delegate.errors.empty());
}

TEST(ipc_link, two_links_talk_over_a_socket_pair) {
    using socket_t = boost::asio::local::stream_protocol::socket;
    using stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;
    boost::asio::io_context context;
    socket_t a(context), b(context);
    boost::asio::local::connect_pair(a, b);
    recording_delegate_t sender_delegate, receiver_delegate;
    auto sender = std::make_unique<ipc_link_t>(&sender_delegate, std::make_unique<stream_t>(std::move(a)));
    ipc_link_t receiver(&receiver_delegate, std::make_unique<stream_t>(std::move(b)));

    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        expected.push_back(std::string(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
        sender->send(buffer_of(expected.back()));
    }
    receiver_delegate.inside_on_message = [&] {
        if (receiver_delegate.messages.size() == expected.size()) {
            sender.reset();  // the receiver then sees end of file
        }
    };
    context.run();
    EXPECT_TRUE(receiver_delegate.messages == expected);
    ASSERT_EQ(receiver_delegate.errors.size(), 1u);
    EXPECT_EQ(receiver_delegate.errors[0].substr(0, 11), "End of file");
    EXPECT_TRUE(sender_delegate.errors.empty());
}

}  // namespace
