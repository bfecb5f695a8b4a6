/*
 * Drives ipc_link_t through its batching of writes, pacing of receives, back pressure and
 * failures. In the scripted tests the link owns a fake stream that shares a script object with the
 * test: the link's sends and receives are recorded there, and the test completes, delivers or
 * fails them by hand, so the test and not the loop fixes the order of events. recording_delegate_t
 * collects what the link reports and lets a test send or destroy the link from inside a callback.
 * The later tests put a length-prefixed stream over a byte stream or a local socket, where the
 * io_context has to run for bytes to move.
 */
#include "io/fake_byte_stream.hpp"
#include "io/fake_message_stream.hpp"
#include "io/socket_peer.hpp"
#include "support/log_capture.hpp"
#include "support/manual_wait_timer.hpp"
#include "support/run_loop.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using tn::io::ipc_link_t;
using tn::io::message_buffer_t;
using tn::io::test::message_stream_script_t;
using batches_t = std::vector<std::vector<std::string>>;

// Copies the bytes, so the text may go away as soon as the call returns, which lets the tests pass
// temporaries. The length comes from size(), so zero bytes inside the text survive.
message_buffer_t buffer_of(const std::string& text) {
    message_buffer_t buffer(static_cast<std::uint32_t>(text.size()));
    std::memcpy(buffer.data.get(), text.data(), text.size());
    return buffer;
}

// std::make_exception_ptr copies this object, so it can serve several cases. Its text is what
// recording_delegate_t stores and the tests compare.
std::runtime_error failure("peer went away");

// A delegate that records what the link reports and can react from inside its callbacks.
struct recording_delegate_t : ipc_link_t::delegate_t {
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    // The hooks run last in their callback. They may destroy the link, since the delegate belongs
    // to the test and not to the link.
    std::function<void()> inside_on_message;
    std::function<void()> inside_on_error;

    void on_message(const char* data, int size) override {
        messages.emplace_back(data, static_cast<std::size_t>(size));
        // The message is stored before the hook runs, so a hook can use messages.size() - 1 as the
        // index of the message being delivered; answering_fixture_t relies on this.
        if (inside_on_message) {
            inside_on_message();
        }
    }
    void on_error(std::exception_ptr error) override {
        // The error arrives as an exception_ptr, so it has to be rethrown to read its text.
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

// The link is declared after the context, script and delegate it uses, so it is destroyed before
// them. It sits behind a unique_ptr so that a test can destroy it early.
struct link_fixture_t {
    boost::asio::io_context context;
    // Shared with the fake stream, so `destroyed` and the call counts can still be read after the
    // link has dropped that stream.
    std::shared_ptr<message_stream_script_t> script = std::make_shared<message_stream_script_t>();
    recording_delegate_t delegate;
    std::unique_ptr<ipc_link_t> link =
        std::make_unique<ipc_link_t>(&delegate, std::make_unique<tn::io::test::fake_message_stream_t>(context, script));
    std::vector<std::string> completions;

    // The text is recorded when its completion runs, so `completions` shows both order and number.
    // A completion called with an error fails the test: after a failure the link has to drop
    // completions, not call them.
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
    // The first send finds the link idle and is written inside send() itself; m2 and m3 have to
    // wait because one write is outstanding.
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}}));
    // Runs m1's completion and starts the next write before it returns, with both waiting messages
    // in one batch.
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1"}));
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}, {"m2", "m3"}}));
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(f.script->sends.size(), 2u);  // idle again: nothing more to write

    // An empty message still makes a batch, {""}, and the null completion has to be skipped when
    // that write ends. m4 waits behind it like behind any other write.
    f.link->send(buffer_of(""), nullptr);  // no completion, empty message
    f.send("m4");
    EXPECT_EQ(f.script->sends.back(), (std::vector<std::string>{""}));
    f.script->complete_send();
    EXPECT_EQ(f.script->sends.back(), (std::vector<std::string>{"m4"}));
    f.script->complete_send();
    EXPECT_EQ(f.completions.back(), "m4");
}

// Completions run before the next batch is gathered. When m1 completes, m2 is already waiting and
// the completion adds its own message behind it, so the second write carries both in that order.
TEST(ipc_link, a_completion_that_sends_goes_into_the_next_batch) {
    link_fixture_t f;
    f.send("m1", [&] { f.send("from completion 1"); });
    f.send("m2");
    f.script->complete_send();
    EXPECT_EQ(f.script->sends, (batches_t{{"m1"}, {"m2", "from completion 1"}}));
    f.script->complete_send();
    EXPECT_EQ(f.completions, (std::vector<std::string>{"m1", "m2", "from completion 1"}));
}

// At the moment of failure m1 is being written while m2 and m3 wait, so both kinds of message are
// hit. A failed write and a failed receive must end the same way: the stream is destroyed, the
// delegate hears of it once and no completion runs.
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
        // A send on a failed link is dropped, with neither a completion nor a second error.
        // Running the loop afterwards brings out anything that was posted, so the checks below
        // would notice a late report.
        f.send("after failure");
        f.context.run();
        EXPECT_TRUE(f.completions.empty()) << c.name;
        EXPECT_EQ(f.delegate.errors.size(), 1u) << c.name;
        EXPECT_EQ(f.script->sends, (batches_t{{"m1"}})) << c.name;
    }
}

// receive_calls is 1 after construction, because the link starts receiving at once. Sampled inside
// the delegate for the three messages it reads 1, 2, 3, so the next receive has not begun yet;
// after the last return it is 4. An earlier receive could overwrite the data the delegate is still
// reading.
TEST(ipc_link, receives_in_order_and_only_after_the_delegate_returned) {
    link_fixture_t f;
    EXPECT_EQ(f.script->receive_calls, 1);
    std::vector<int> outstanding_during_call;
    f.delegate.inside_on_message = [&] { outstanding_during_call.push_back(f.script->receive_calls); };
    for (const std::string message : {"first", "", "third"}) {
        f.script->deliver(message);
        EXPECT_TRUE(f.script->read_handler) << "the next receive starts in the same turn";
    }
    EXPECT_EQ(f.delegate.messages, (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(outstanding_during_call, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(f.script->receive_calls, 4);
}

TEST(ipc_link, the_delegate_may_destroy_the_link_inside_its_callbacks) {
    {
        link_fixture_t f;
        f.send("queued");
        // deliver() is still on the stack when this reset runs, so after the callback the link
        // must not touch its own members or start another receive.
        f.delegate.inside_on_message = [&] { f.link.reset(); };
        f.script->deliver("last");
        EXPECT_TRUE(f.script->destroyed);
        f.context.run();
        EXPECT_EQ(f.script->receive_calls, 1) << "no receive on the destroyed stream";
        EXPECT_TRUE(f.completions.empty());
    }
    {
        link_fixture_t f;
        // The same from on_error: the link goes away while it is reporting, and the error still
        // counts once.
        f.delegate.inside_on_error = [&] { f.link.reset(); };
        f.script->fail_receive(std::make_exception_ptr(failure));
        f.context.run();
        EXPECT_EQ(f.delegate.errors.size(), 1u);
    }
}

TEST(ipc_link, an_answer_above_the_mark_holds_the_input_before_the_next_receive_starts) {
    boost::asio::io_context context;
    auto script = std::make_shared<message_stream_script_t>();
    recording_delegate_t delegate;
    ipc_link_t link(&delegate, std::make_unique<tn::io::test::fake_message_stream_t>(context, script),
                    ipc_link_t::back_pressure_t{.peer_name = "client 3", .output_mark = 8});
    // The answer has 9 bytes against a mark of 8, so its payload alone exceeds the mark. It is
    // queued while on_message runs, and the link decides about the next receive after that, so
    // receive_calls stays at 1.
    delegate.inside_on_message = [&] { link.send(buffer_of("an answer")); };
    script->deliver("request");
    EXPECT_FALSE(script->read_handler);
    EXPECT_EQ(script->receive_calls, 1);
    // Writing the answer empties the queue, and the held receive starts within this call, without
    // a turn of the loop.
    script->complete_send();
    EXPECT_TRUE(script->read_handler) << "reads on once the answer is written";
    EXPECT_EQ(script->receive_calls, 2);
}

// A link above its mark whose stall timer the test fires: each message counts 500 bytes
// against a mark of 1,000, and the peer must take 1,000 bytes in each stall limit.
struct stall_fixture_t {
    // What one message adds to the queued output, message_overhead included; run() shortens the
    // payload by that overhead. Two messages make 1,000, which is at the mark and not above it, so
    // the third is the one that arms the timer.
    static constexpr std::size_t counted = 500;

    boost::asio::io_context context;
    std::shared_ptr<message_stream_script_t> script = std::make_shared<message_stream_script_t>();
    std::shared_ptr<wait_script_t> timer = std::make_shared<wait_script_t>();
    recording_delegate_t delegate;
    // Declared last because make_stall_timer reads `context` and `timer` through the captured
    // this; both have to exist before the link and outlive it.
    ipc_link_t link{&delegate, std::make_unique<tn::io::test::fake_message_stream_t>(context, script),
                    ipc_link_t::back_pressure_t{
                        .peer_name = "client 9",
                        .output_mark = 1000,
                        .stall_limit = std::chrono::seconds(60),
                        .min_taken_bytes = 1000,
                        .make_stall_timer = [this] { return std::make_unique<manual_wait_timer_t>(context, timer); }}};

    // Each step: s sends a message, w completes the batch being written, f fires the stall
    // timer (which must be armed, for the stall limit).
    void run(const char* steps) {
        // The blanks in a script match no case and just set groups of steps apart.
        for (; *steps != '\0'; ++steps) {
            switch (*steps) {
            case 's':
                link.send(buffer_of(std::string(counted - ipc_link_t::message_overhead, 'a')));
                break;
            case 'w':
                script->complete_send();
                break;
            case 'f':
                // A failed ASSERT_TRUE leaves run() but not the calling test: the remaining steps
                // are skipped and the caller's checks still run.
                ASSERT_TRUE(timer->armed());
                EXPECT_EQ(timer->duration, std::chrono::seconds(60));
                timer->fire();
                break;
            }
        }
    }
};

TEST(ipc_link, a_peer_above_the_mark_that_takes_less_than_the_minimum_in_a_stall_limit_is_closed) {
    struct case_t {
        const char* name;
        const char* steps;
        bool closed;
        // Draining does not cancel a running timer. In "sss w w f" it still fires, finds the link
        // below the mark and is not armed again, so the count stays at 1 until the output goes
        // above the mark once more.
        int arms;  // of the stall timer
    };
    // In "sss w ss w s f" the first message is written alone and the next two together, so 1,500
    // bytes are taken; 1,000 stay queued and the last s makes that 1,500. The timer finds at least
    // 1,000 taken and is armed a second time. In "sss w s f" just the first message, 500 bytes,
    // was taken, so the link closes.
    const case_t cases[] = {
        {"takes nothing", "sss f", true, 1},
        {"takes less than the minimum", "sss w s f", true, 1},
        {"takes the minimum", "sss w ss w s f", false, 2},
        {"takes the minimum, then nothing", "sss w ss w s f f", true, 2},
        {"drains below the mark", "sss w w f", false, 1},
        {"drains, then goes above again", "sss w w f sss", false, 2},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture_t log;
        stall_fixture_t f;
        f.run(c.steps);
        f.context.poll();
        EXPECT_EQ(!f.delegate.errors.empty(), c.closed);
        EXPECT_EQ(f.timer->arms, c.arms);
        EXPECT_EQ(log.count(tn::util::log_level_t::warning, "client 9: closing the connection: "), c.closed ? 1 : 0)
            << log.dump();
        if (c.closed) {
            EXPECT_EQ(f.delegate.errors, (std::vector<std::string>{"the peer does not take its answers"}));
        }
    }
}

TEST(ipc_link, the_closing_line_says_what_the_peer_took) {
    log_capture_t log;
    stall_fixture_t f;
    // After the first message is written three remain, hence 3 unread. The 500 bytes are that
    // first message as counted, overhead included, and 60 s is the stall limit.
    f.run("sss w s f");
    EXPECT_EQ(log.count(tn::util::log_level_t::warning,
                        "client 9: closing the connection: 3 answers unread and 500 bytes taken in 60 s"),
              1)
        << log.dump();
}

// What the owner withholds counts with the queued output: it holds the input, and the stall
// limit runs while it keeps the link above the mark.
TEST(ipc_link, withheld_output_holds_the_input_and_is_held_to_the_stall_limit) {
    log_capture_t log;
    stall_fixture_t f;
    // 1,001 is the smallest amount above the mark of 1,000. No message is queued, so the withheld
    // amount alone holds the input.
    f.delegate.inside_on_message = [&] { f.link.set_withheld_output(1001); };
    f.script->deliver("request");
    EXPECT_FALSE(f.script->read_handler) << "held while the withheld answers are above the mark";
    EXPECT_TRUE(f.timer->armed());

    // A total equal to the mark does not hold, so lowering the amount starts the waiting receive
    // inside this call.
    f.link.set_withheld_output(1000);
    EXPECT_TRUE(f.script->read_handler) << "reads on at the mark";
    EXPECT_EQ(f.script->receive_calls, 2);
    // The wait that began at 1,001 ends with the link at the mark, which is no reason to close.
    f.timer->fire();
    EXPECT_TRUE(f.delegate.errors.empty());

    // Going above the mark again has to arm the timer anew. The closing line then reports 0 unread
    // answers, because withheld output is an amount and not messages in the queue.
    f.link.set_withheld_output(5000);
    ASSERT_TRUE(f.timer->armed());
    f.timer->fire();
    EXPECT_EQ(f.delegate.errors, (std::vector<std::string>{"the peer does not take its answers"}));
    EXPECT_EQ(log.count(tn::util::log_level_t::warning, "client 9: closing the connection: 0 answers unread"), 1)
        << log.dump();
}

// m1 is being written and m2 waits when the link goes. Unlike a failure, destruction by the owner
// reaches neither the completions nor on_error.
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
        // `text` is captured by value because it ends with each pass of the loop, while the
        // completion runs later, in context.run().
        link.send(buffer_of(text), [&, text](std::exception_ptr) { completions.push_back(text); });
    }
    context.run();
    ASSERT_EQ(record->write_calls.size(), 2u);
    // The explicit length keeps the zero bytes of the length field; without it the string would
    // end at the first one.
    EXPECT_EQ(record->write_calls[0].bytes, std::string("\x03\0\0\0one", 7));
    // Three messages with a length field and a payload each make 6 buffers. Their bytes, (4 + 3) +
    // (4 + 5) + (4 + 4) = 24, are compared below.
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
        // Sizes start at 0, stay below 5,000 and wrap: i = 135 gives 4,995 and i = 136 gives 5,032
        // % 5,000 = 32.
        expected.push_back(std::string(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
        sender->send(buffer_of(expected.back()));
    }
    // Both links keep a receive outstanding, so context.run() would not return by itself.
    // Destroying the sender at the last message closes its socket; the receiver then fails and the
    // loop runs out of work.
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

using socket_t = boost::asio::local::stream_protocol::socket;
using socket_stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;
using tn::io::test::burst_message;
using tn::io::test::socket_peer_t;

// A burst queued in one loop turn reaches the peer whole and in order, and each completion
// runs once, when every byte up to the end of its message has been written (the peer has
// read it or the kernel holds it for the peer).
TEST(ipc_link, bursts_reach_a_socket_peer_whole_and_in_order) {
    for (const tn::io::test::burst_t& c : tn::io::test::bursts) {
        SCOPED_TRACE(std::to_string(c.count) + " messages of " + std::to_string(c.size) + " bytes");
        boost::asio::io_context context;
        socket_t ours(context), theirs(context);
        boost::asio::local::connect_pair(ours, theirs);
        socket_peer_t peer(std::move(theirs));
        recording_delegate_t delegate;
        ipc_link_t link(&delegate, std::make_unique<socket_stream_t>(std::move(ours)));

        std::vector<std::string> expected;
        // One counter for each message: counting the entries equal to 1 at the end finds a
        // completion that was missed as well as one that ran twice.
        std::vector<int> completions(c.count, 0);
        std::size_t early_completions = 0;
        for (std::size_t i = 0; i < c.count; ++i) {
            expected.push_back(burst_message(i, c.size));
            // The offset just past this message on the wire, with 4 bytes of length before each
            // payload. For messages of 10 bytes the third one ends at 3 * 14 = 42.
            const std::size_t end_on_wire = (i + 1) * (4 + c.size);
            link.send(buffer_of(expected.back()), [&, i, end_on_wire](std::exception_ptr error) {
                EXPECT_FALSE(error);
                ++completions[i];
                // Reading here takes in what the kernel already holds for the peer. Fewer bytes
                // than end_on_wire would mean that the completion ran before its message was
                // wholly written.
                early_completions += peer.read_available() < end_on_wire ? 1 : 0;
            });
        }
        const std::size_t total = c.count * (4 + c.size);
        // The condition itself reads from the peer, which makes room in the socket for the rest of
        // the burst.
        ASSERT_TRUE(run_until(
            context, [&] { return peer.read_available() == total && completions.back() == 1; },
            std::chrono::seconds(120)));
        run_for(context, std::chrono::milliseconds(20));  // nothing more is written or completed
        EXPECT_EQ(peer.bytes.size(), total);
        EXPECT_TRUE(peer.frames() == expected);
        EXPECT_EQ(std::count(completions.begin(), completions.end(), 1), static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(early_completions, 0u);
        EXPECT_EQ(link.queued_output(), 0u);
        EXPECT_TRUE(delegate.errors.empty());
    }
}

// The peer sends all its requests at once and reads nothing until told; the delegate answers
// every request with `answer_size` bytes naming it.
struct answering_fixture_t {
    // 4,000 requests of 12 framed bytes bring 4,000 answers of 1,004, about 4 MB, so a link that
    // did not hold would queue far beyond the 64 KiB of small_mark().
    static constexpr std::size_t request_count = 4000;
    static constexpr std::size_t answer_size = 1000;

    boost::asio::io_context context;
    std::unique_ptr<socket_peer_t> peer;
    recording_delegate_t delegate;
    std::unique_ptr<ipc_link_t> link;

    explicit answering_fixture_t(std::optional<ipc_link_t::back_pressure_t> back_pressure) {
        socket_t ours(context), theirs(context);
        boost::asio::local::connect_pair(ours, theirs);
        std::string requests;
        for (std::size_t i = 0; i < request_count; ++i) {
            const std::string request = burst_message(i, 8);
            requests += std::string("\x08\0\0\0", 4) + request;
        }
        // A blocking write while nobody reads: the 48,000 bytes have to fit into what the kernel
        // buffers, or the constructor would not return. This limits how far request_count can be
        // raised.
        boost::asio::write(theirs, boost::asio::buffer(requests));
        peer = std::make_unique<socket_peer_t>(std::move(theirs));
        delegate.inside_on_message = [this] {
            link->send(buffer_of(burst_message(delegate.messages.size() - 1, answer_size)));
        };
        // Created last, with the hook in place, because the link starts receiving in its
        // constructor. Messages arrive once the loop runs, so the hook finds `link` assigned.
        link = std::make_unique<ipc_link_t>(&delegate, std::make_unique<socket_stream_t>(std::move(ours)),
                                            std::move(back_pressure));
    }

    std::vector<std::string> expected_answers() const {
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < request_count; ++i) {
            answers.push_back(burst_message(i, answer_size));
        }
        return answers;
    }
};

// The ten-minute default keeps the stall limit out of the test about holding and reading on; the
// test about closing passes a short one.
ipc_link_t::back_pressure_t small_mark(std::chrono::milliseconds stall_limit = std::chrono::minutes(10)) {
    return {.peer_name = "client 7", .output_mark = 64 << 10, .stall_limit = stall_limit};
}

TEST(ipc_link, a_serving_link_stops_reading_a_peer_that_reads_no_answers_and_reads_on_once_it_does) {
    answering_fixture_t f(small_mark());
    const std::size_t mark = 64 << 10;
    ASSERT_TRUE(run_until(f.context, [&] { return f.link->queued_output() > mark; }));
    // The kernel may still take some output after the mark is first passed, so the queue gets time
    // to settle before the requests are counted.
    run_for(f.context, std::chrono::milliseconds(300));  // the link holds
    const std::size_t read_while_held = f.delegate.messages.size();
    EXPECT_LT(read_while_held, answering_fixture_t::request_count);
    EXPECT_GT(f.link->queued_output(), mark);
    // The mark is checked after each message, so at most one answer can go over it: from exactly
    // 65,536 queued, one more adds 1,000 bytes and the overhead.
    EXPECT_LE(f.link->queued_output(), mark + ipc_link_t::message_overhead + answering_fixture_t::answer_size);
    run_for(f.context, std::chrono::milliseconds(100));
    EXPECT_EQ(f.delegate.messages.size(), read_while_held);

    const std::size_t all_answers = answering_fixture_t::request_count * (4 + answering_fixture_t::answer_size);
    // From here on the peer reads, inside the condition. That lets queued answers out, and once
    // the queue is down to the mark the held input goes on, up to 4,000 * 1,004 = 4,016,000 bytes.
    ASSERT_TRUE(run_until(
        f.context, [&] { return f.peer->read_available() == all_answers; }, std::chrono::seconds(60)));
    EXPECT_EQ(f.delegate.messages.size(), answering_fixture_t::request_count);
    EXPECT_TRUE(f.peer->frames() == f.expected_answers());
    EXPECT_TRUE(f.delegate.errors.empty());
}

TEST(ipc_link, a_link_without_back_pressure_reads_every_request_of_a_peer_that_reads_nothing) {
    answering_fixture_t f(std::nullopt);
    ASSERT_TRUE(run_until(
        f.context, [&] { return f.delegate.messages.size() == answering_fixture_t::request_count; },
        std::chrono::seconds(60)));
    // With std::nullopt nothing holds the input, so the queue keeps whatever part of the 4,016,000
    // bytes the kernel does not take.
    EXPECT_GT(f.link->queued_output(), std::size_t{1} << 20);
    EXPECT_TRUE(f.delegate.errors.empty());
}

TEST(ipc_link, a_peer_above_the_mark_with_nothing_written_for_the_stall_limit_is_closed_with_a_log_line) {
    log_capture_t log;
    // No make_stall_timer is supplied, so the 200 ms pass in the running loop instead of being
    // fired by hand.
    answering_fixture_t f(small_mark(std::chrono::milliseconds(200)));
    ASSERT_TRUE(run_until(
        f.context, [&] { return !f.delegate.errors.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(f.delegate.errors, (std::vector<std::string>{"the peer does not take its answers"}));
    EXPECT_EQ(log.count(tn::util::log_level_t::warning, "client 7: closing the connection: "), 1) << log.dump();
    // Failing drops the queue, so the unread answers no longer count.
    EXPECT_EQ(f.link->queued_output(), 0u);
    f.link->send(buffer_of("after the failure"));  // does nothing
    run_for(f.context, std::chrono::milliseconds(50));
    EXPECT_EQ(f.delegate.errors.size(), 1u);
}

}  // namespace
