/*
 * Checks length_prefixed_message_stream_t, which puts a 4-byte length before each payload, in both
 * directions. frame() and pattern() build the expected wire bytes. The socket tests send them
 * through the kernel, while a byte_stream_record_t feeds the stream input in chosen pieces and
 * records the size of its reads and its gathered writes. A receive hands out one message, so the
 * readers here ask again from inside the handler. The last tests add a receive_budget_t, whose
 * used() shows when a grown buffer takes room and when it gives it back.
 */
#include "io/fake_byte_stream.hpp"
#include "io/socket_peer.hpp"
#include "support/delivery_bursts.hpp"
#include "support/run_loop.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;
using local_stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;
using tn::io::test::byte_stream_record_t;
using tn::io::test::fake_byte_stream_t;

// Least significant byte first, built with shifts so that the result does not depend on the host's
// byte order: 258 gives 02 01 00 00. The brace list makes a string of exactly four characters,
// zeros included.
std::string le32(std::uint32_t value) {
    return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
            static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
}

std::string frame(const std::string& payload) { return le32(static_cast<std::uint32_t>(payload.size())) + payload; }

// The bytes go up by 7 and wrap at 256, so they repeat only after 256 positions and a lost or
// shifted byte shows in a comparison. For example, pattern(3, 'a') is "aho".
std::string pattern(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(seed + i * 7);
    }
    return text;
}

struct received_t {
    std::exception_ptr error;
    std::string payload;
    // Where the payload lay in the stream's buffer. It is kept to compare addresses and must not
    // be read through, since a later receive may have overwritten or replaced that memory.
    const void* data = nullptr;
};

// A message stream on one end of a socket pair; the test writes raw bytes into the other.
struct socket_pair_fixture_t {
    boost::asio::io_context context;
    socket_t ours{context};
    socket_t peer{context};
    std::unique_ptr<local_stream_t> stream;
    // Owned here because async_write does not copy: the bytes must stay until its handler runs. A
    // second peer_write before then would replace them under the first.
    std::string peer_bytes;

    socket_pair_fixture_t() {
        boost::asio::local::connect_pair(ours, peer);
        // From here on the stream owns the socket and `ours` is a moved-from object.
        stream = std::make_unique<local_stream_t>(std::move(ours));
    }

    // Writes `bytes` from the peer while the event loop runs; closes the peer afterwards
    // when asked, so that the stream sees end of file.
    void peer_write(std::string bytes, bool close_after = false) {
        peer_bytes = std::move(bytes);
        boost::asio::async_write(peer, boost::asio::buffer(peer_bytes),
                                 [this, close_after](const boost::system::error_code& error, std::size_t) {
                                     ASSERT_FALSE(error);
                                     if (close_after) {
                                         // Closing waits for the write to finish, so the stream
                                         // can still read these bytes before it meets end of file.
                                         peer.close();
                                     }
                                 });
    }

    // Receives `count` messages one after another, each started from the previous handler.
    std::vector<received_t> receive(std::size_t count) {
        std::vector<received_t> results;
        // The lambda calls itself through the reference capture. That works because context.run()
        // below returns before these locals end.
        std::function<void()> next = [&] {
            stream->receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
                // The payload is copied at once, since the next receive may reuse the buffer. On
                // failure the message is empty and the entry carries just the error.
                results.push_back(
                    {error, std::string(static_cast<const char*>(message.data()), message.size()), message.data()});
                if (!error && results.size() < count) {
                    next();
                }
            });
        };
        next();
        // Returns once nothing is outstanding: after `count` messages or the first error no
        // further receive is started. restart() clears the stopped state, without which a later
        // run() would return at once.
        context.run();
        context.restart();
        return results;
    }
};

// The error must not be null, because std::rethrow_exception requires an exception to throw.
std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// An empty result marks a failure without a system code, such as a refused length, and so tells it
// apart from end of file.
std::optional<boost::system::error_code> error_code(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

TEST(length_prefixed_stream, receives_messages_of_every_size_over_a_socket) {
    // With their length fields, 4,097 and 4,096 bytes take 4,101 and 4,100, more than the first
    // buffer of 4,096, and 200,000 need further growth. The empty messages check that a bare
    // length field is delivered and does not swallow the message behind it.
    const std::vector<std::string> messages = {
        "", pattern(4097, 'a'), pattern(10, 'b'), "", pattern(4096, 'c'), pattern(200000, 'd'), pattern(1, 'e')};
    socket_pair_fixture_t fixture;
    std::string bytes;
    for (const auto& message : messages) {
        bytes += frame(message);
    }
    fixture.peer_write(bytes);
    const auto results = fixture.receive(messages.size());
    ASSERT_EQ(results.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_FALSE(results[i].error) << "message " << i;
        EXPECT_EQ(results[i].payload, messages[i]) << "message " << i;
    }
    // The buffer grown for 4097 bytes is the one the following 10 bytes land in.
    EXPECT_EQ(results[1].data, results[2].data);
}

TEST(length_prefixed_stream, accepts_the_size_limit_and_refuses_one_byte_more) {
    const std::string largest = pattern(67108864, 'x');
    socket_pair_fixture_t fixture;
    // The peer stays open and sends 8 bytes of the second payload, so a stream that accepted
    // 67108865 would wait for the rest. The refusal has to come from the length field alone.
    fixture.peer_write(frame(largest) + le32(67108865) + "trailing");
    const auto results = fixture.receive(2);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_FALSE(results[0].error);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 64 MiB of text, as EXPECT_EQ
    // would.
    EXPECT_TRUE(results[0].payload == largest);
    ASSERT_TRUE(results[1].error);
    EXPECT_EQ(error_text(results[1].error), "Received message size is too big: 67108865");
    EXPECT_FALSE(error_code(results[1].error).has_value());
    EXPECT_EQ(results[1].payload, "");
}

// End of file between messages is reported as the same failure as one inside a message, and a
// partial payload is not handed out: with length 5 and "abc" the handler gets the error and an
// empty message.
TEST(length_prefixed_stream, end_of_file_anywhere_in_a_message_fails_the_receive) {
    struct case_t {
        const char* name;
        std::string bytes;
    };
    const std::vector<case_t> cases = {
        {"before the length", ""},
        {"after 2 of the 4 length bytes", le32(5).substr(0, 2)},
        {"after the length", le32(5)},
        {"inside the payload", le32(5) + "abc"},
        {"inside a payload larger than the buffer", le32(100000) + pattern(5000, 'q')},
    };
    for (const auto& c : cases) {
        socket_pair_fixture_t fixture;
        fixture.peer_write(c.bytes, true);
        const auto results = fixture.receive(1);
        ASSERT_EQ(results.size(), 1u) << c.name;
        ASSERT_TRUE(results[0].error) << c.name;
        EXPECT_EQ(error_code(results[0].error), boost::asio::error::make_error_code(boost::asio::error::eof)) << c.name;
        EXPECT_EQ(results[0].payload, "") << c.name;
    }
}

TEST(length_prefixed_stream, stream_destroyed_with_a_receive_pending_never_calls_back) {
    // Destroyed while waiting for the length, and while waiting for the rest of a payload.
    for (const std::string& early_bytes : {std::string(), le32(8) + "abc"}) {
        socket_pair_fixture_t fixture;
        bool called = false;
        if (!early_bytes.empty()) {
            fixture.peer_write(early_bytes);
        }
        fixture.stream->receive([&](std::exception_ptr, boost::asio::const_buffer) { called = true; });
        // Runs what is ready without blocking, so the stream has taken the early bytes and is
        // waiting when it is destroyed. With le32(8) + "abc", 5 of the 8 payload bytes are still
        // missing.
        fixture.context.poll();
        fixture.stream.reset();
        // The stream's socket is closed by now, so the peer's write may fail; it only has
        // to give a late completion the chance to arrive.
        const std::string later = frame("later");
        boost::asio::async_write(fixture.peer, boost::asio::buffer(later),
                                 [](const boost::system::error_code&, std::size_t) {});
        fixture.context.run();
        EXPECT_FALSE(called) << "with " << early_bytes.size() << " bytes before";
    }
}

TEST(length_prefixed_stream, sends_every_queued_message_in_one_gathered_write) {
    struct case_t {
        std::vector<std::string> messages;
    };
    const std::vector<case_t> cases = {
        {{"abc"}},
        {{"abc", "", "xyzw"}},
        {{pattern(5000, 'm'), "z"}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context context;
        auto record = std::make_shared<byte_stream_record_t>();
        tn::io::length_prefixed_message_stream_t<fake_byte_stream_t> stream(fake_byte_stream_t(context, record));
        std::list<boost::asio::const_buffer> buffers;
        std::string expected;
        std::size_t nonempty_buffers = 0;  // the write leaves out empty buffers
        for (const auto& message : c.messages) {
            buffers.push_back(boost::asio::buffer(message));
            expected += frame(message);
            // An empty message still has its length field: {"abc", "", "xyzw"} gives 2 + 1 + 2 = 5
            // buffers.
            nonempty_buffers += message.empty() ? 1 : 2;
        }
        int calls = 0;
        stream.send(buffers, [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            ++calls;
        });
        context.run();
        EXPECT_EQ(calls, 1);
        ASSERT_EQ(record->write_calls.size(), 1u) << c.messages.size() << " messages";
        EXPECT_EQ(record->write_calls[0].buffer_count, nonempty_buffers);
        EXPECT_EQ(record->written, expected);
    }
}

// One send of a whole burst: written in steps of at most 64 buffers from where the last
// step stopped, whole and in order, and completed once, after its last byte.
TEST(length_prefixed_stream, one_send_of_a_burst_reaches_a_socket_peer_whole_and_in_order) {
    for (const tn::io::test::burst_t& c : tn::io::test::bursts) {
        SCOPED_TRACE(std::to_string(c.count) + " messages of " + std::to_string(c.size) + " bytes");
        boost::asio::io_context context;
        socket_t ours(context), theirs(context);
        boost::asio::local::connect_pair(ours, theirs);
        tn::io::test::socket_peer_t peer(std::move(theirs));
        local_stream_t stream(std::move(ours));
        std::vector<std::string> expected;
        std::list<boost::asio::const_buffer> buffers;
        for (std::size_t i = 0; i < c.count; ++i) {
            expected.push_back(tn::io::test::burst_message(i, c.size));
        }
        // A separate loop, because push_back on `expected` may move its strings, and a short
        // string usually keeps its characters inside the object. A buffer taken before the vector
        // was full could point to memory that is gone.
        for (const std::string& message : expected) {
            buffers.push_back(boost::asio::buffer(message));
        }
        const std::size_t total = c.count * (4 + c.size);
        int calls = 0;
        std::size_t delivered_at_completion = 0;
        stream.send(std::move(buffers), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            ++calls;
            // Reads what the kernel holds for the peer at this moment. If it equals the total, the
            // last byte was written before the completion ran.
            delivered_at_completion = peer.read_available();
        });
        // The condition reads from the peer whenever it is checked and so drains the socket. A
        // burst larger than the kernel's buffers could not finish otherwise.
        ASSERT_TRUE(run_until(
            context, [&] { return peer.read_available() == total && calls == 1; }, std::chrono::seconds(120)));
        // Gives a second completion or surplus bytes time to turn up before the final checks.
        run_for(context, std::chrono::milliseconds(20));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(delivered_at_completion, total);
        EXPECT_EQ(peer.bytes.size(), total);
        EXPECT_TRUE(peer.frames() == expected);
    }
}

// There is nothing to write for an empty list, yet the handler must still run once, or a caller
// waiting for its completion would wait forever.
TEST(length_prefixed_stream, empty_send_writes_nothing_and_succeeds) {
    boost::asio::io_context context;
    auto record = std::make_shared<byte_stream_record_t>();
    tn::io::length_prefixed_message_stream_t<fake_byte_stream_t> stream(fake_byte_stream_t(context, record));
    int calls = 0;
    stream.send({}, [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        ++calls;
    });
    context.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(record->written, "");
}

TEST(length_prefixed_stream, golden_bytes_on_a_socket_in_both_byte_orders) {
    boost::asio::io_context context;
    socket_t ours(context), peer(context);
    boost::asio::local::connect_pair(ours, peer);
    local_stream_t stream(std::move(ours));
    // 258 is 0x0102, two different non-zero bytes, so a wrong byte order cannot pass: little
    // endian gives 02 01 00 00 and big endian 00 00 01 02.
    const std::string payload(258, 'p');
    stream.send({boost::asio::buffer(payload), boost::asio::buffer(payload.data(), 1)}, [](std::exception_ptr) {});
    std::string wire(4 + 258 + 4 + 1, '\0');
    context.run();
    // A blocking read of 4 + 258 + 4 + 1 = 267 bytes. They were written during run() with nobody
    // reading, which works because so few bytes fit into the kernel's buffer.
    boost::asio::read(peer, boost::asio::buffer(wire));
    EXPECT_EQ(wire, std::string("\x02\x01\x00\x00", 4) + payload + std::string("\x01\x00\x00\x00", 4) + "p");

    auto record = std::make_shared<byte_stream_record_t>();
    record->input = {std::string("\x00\x00\x01\x02", 4) + payload};
    tn::io::length_prefixed_message_stream_t<fake_byte_stream_t, tn::io::endianness_t::big> big(
        fake_byte_stream_t(context, record));
    big.send({boost::asio::buffer(payload)}, [](std::exception_ptr) {});
    std::size_t received = 0;
    big.receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
        EXPECT_FALSE(error);
        received = message.size();
    });
    // The first run() ended for lack of work and left the context stopped. Without restart() the
    // operations just started on `big` would not run.
    context.restart();
    context.run();
    EXPECT_EQ(record->written, std::string("\x00\x00\x01\x02", 4) + payload);
    EXPECT_EQ(received, 258u);
}

TEST(length_prefixed_stream, a_length_field_alone_commits_no_memory_the_peer_has_not_sent) {
    // The peer announces the largest message and sends only part of it: the buffer the
    // stream reads into grows with the bytes that arrived, not with the announced length.
    struct case_t {
        // Payload bytes that arrive after the length field, before the input ends.
        std::size_t sent;
        // Bound on the largest buffer offered to a single read. With little or nothing sent it is
        // the first buffer's 4,096 bytes; after 1 MiB it may reach 3 MiB, still far below the
        // announced 64 MiB.
        std::size_t largest_read_allowed;
    };
    const std::vector<case_t> cases = {
        {0, 4096},
        {10, 4096},
        {1 << 20, 3 << 20},
    };
    for (const auto& c : cases) {
        boost::asio::io_context context;
        auto record = std::make_shared<byte_stream_record_t>();
        record->input.push_back(le32(67108864));
        // Cuts the payload into pieces of 4,096 bytes: none for 0, one of 10 bytes for 10, and 256
        // for 1 MiB. The script ends there, so the receive fails with end of file.
        for (std::size_t sent = 0; sent < c.sent; sent += 4096) {
            record->input.push_back(pattern(std::min<std::size_t>(4096, c.sent - sent), 's'));
        }
        tn::io::length_prefixed_message_stream_t<fake_byte_stream_t> stream(fake_byte_stream_t(context, record));
        std::exception_ptr failure;
        stream.receive([&](std::exception_ptr error, boost::asio::const_buffer) { failure = error; });
        context.run();
        EXPECT_EQ(error_code(failure), boost::asio::error::make_error_code(boost::asio::error::eof));
        EXPECT_LE(*std::max_element(record->read_requests.begin(), record->read_requests.end()), c.largest_read_allowed)
            << c.sent << " bytes sent";
    }
}

}  // namespace

namespace {

// Receives until the stream fails; the messages, then the failure's text.
std::vector<std::string> drain(tn::io::length_prefixed_message_stream_t<fake_byte_stream_t>& stream,
                               boost::asio::io_context& context) {
    // If the stream is left waiting, run() returns and the list has no "error:" entry, so a
    // comparison with a complete expected list fails instead of hanging.
    std::vector<std::string> results;
    std::function<void()> next = [&] {
        stream.receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
            if (error) {
                results.push_back("error: " + error_text(error));
                // Not asking again ends the chain of receives and lets run() return.
                return;
            }
            results.emplace_back(static_cast<const char*>(message.data()), message.size());
            next();
        });
    };
    next();
    context.run();
    return results;
}

TEST(length_prefixed_stream, messages_arrive_whole_however_the_bytes_are_split) {
    const std::vector<std::string> messages = {
        pattern(3, 'a'),   "", pattern(4093, 'b'), pattern(9000, 'c'), pattern(5, 'd'), pattern(70000, 'e'),
        pattern(4096, 'f')};
    std::string wire;
    for (const auto& message : messages) {
        wire += frame(message);
    }
    std::vector<std::string> expected = messages;
    expected.push_back("error: End of file [asio.misc:2]");
    // Single bytes cut through every length field, and pieces of 3 cut the 4-byte fields at
    // shifting places. 4,099 is just above the first buffer's size. The whole wire in one piece
    // brings many messages at once, so bytes behind the current message have to be kept for the
    // next receive.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4099}, wire.size()}) {
        boost::asio::io_context context;
        auto record = std::make_shared<byte_stream_record_t>();
        for (std::size_t offset = 0; offset < wire.size(); offset += chunk) {
            record->input.push_back(wire.substr(offset, chunk));
        }
        tn::io::length_prefixed_message_stream_t<fake_byte_stream_t> stream(fake_byte_stream_t(context, record));
        EXPECT_TRUE(drain(stream, context) == expected) << "chunks of " << chunk << " bytes";
    }
}

TEST(length_prefixed_stream, a_burst_of_small_messages_takes_one_read) {
    boost::asio::io_context context;
    auto record = std::make_shared<byte_stream_record_t>();
    std::string wire;
    // 30 * (4 + 100) = 3,120 bytes fit into the first buffer of 4,096, so a single read can take
    // the burst. The 31 results are the 30 messages and the final error.
    for (int i = 0; i < 30; ++i) {
        wire += frame(pattern(100, static_cast<char>('a' + i)));
    }
    record->input.push_back(wire);
    tn::io::length_prefixed_message_stream_t<fake_byte_stream_t> stream(fake_byte_stream_t(context, record));
    EXPECT_EQ(drain(stream, context).size(), 31u);
    EXPECT_EQ(record->read_requests.size(), 2u);  // the burst, then end of file
}

// A handler that asks again at once could keep one turn of the loop busy for as long as messages
// are buffered. The stream therefore stops after max_deliveries_per_turn and goes on in a later
// turn.
TEST(length_prefixed_stream, a_reader_that_asks_again_inside_its_handler_gets_a_bounded_number_per_turn) {
    using stream_t = tn::io::length_prefixed_message_stream_t<fake_byte_stream_t>;
    for (const tn::test::delivery_burst_t& c : tn::test::delivery_bursts(stream_t::max_deliveries_per_turn)) {
        boost::asio::io_context context;
        auto record = std::make_shared<byte_stream_record_t>();
        std::vector<std::string> expected;
        std::string wire;
        for (std::size_t i = 0; i < c.messages; ++i) {
            // The index in front makes the messages differ, so a skipped, repeated or swapped
            // delivery shows in the comparison.
            expected.push_back(std::to_string(i) + pattern(8, static_cast<char>('a' + i % 26)));
            wire += frame(expected.back());
        }
        record->input.push_back(wire);
        // Held in an optional so that the handler can destroy the stream in the middle of a
        // delivery.
        std::optional<stream_t> stream(std::in_place, fake_byte_stream_t(context, record));
        std::vector<std::string> taken;
        std::function<void()> next = [&] {
            stream->receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
                if (error) {
                    taken.push_back("error: " + error_text(error));
                    return;
                }
                taken.emplace_back(static_cast<const char*>(message.data()), message.size());
                // destroy_at counts from 0 and the message is already in `taken`: with destroy_at
                // 2 the stream goes when `taken` holds 3. next() must not follow, because there is
                // no stream left to ask.
                if (c.destroy_at && taken.size() == *c.destroy_at + 1) {
                    stream.reset();
                    return;
                }
                next();
            });
        };
        next();
        EXPECT_TRUE(taken.empty()) << c.name << ": never inside receive";
        context.run_one();  // the read
        const std::size_t last = c.taken();
        // One handler has run, that of the read, and it hands out messages up to the limit. The
        // rest, and end of file, come out of the run() below.
        EXPECT_EQ(taken.size(), std::min(last, stream_t::max_deliveries_per_turn)) << c.name;
        context.run();
        // Messages behind the one that destroys the stream are not expected. In that case there is
        // no end of file either, and no second read.
        expected.resize(last);
        if (!c.destroy_at) {
            expected.push_back("error: End of file [asio.misc:2]");
        }
        EXPECT_TRUE(taken == expected) << c.name;
        EXPECT_EQ(record->read_requests.size(), c.destroy_at ? 1u : 2u) << c.name << ": the burst, then end of file";
    }
}
}  // namespace

namespace {

using budgeted_stream_t = tn::io::length_prefixed_message_stream_t<fake_byte_stream_t>;

// A stream over scripted input that waits at its end instead of seeing end of file, with the
// messages it received so far.
struct budgeted_peer_t {
    // The stream is given a pointer to the budget, so the budget has to outlive this object.
    budgeted_peer_t(boost::asio::io_context& context, tn::io::receive_budget_t& budget)
        : record(std::make_shared<byte_stream_record_t>()),
          stream(fake_byte_stream_t(context, record), budgeted_stream_t::default_buffer_size, &budget) {
        record->wait_at_end = true;
    }

    // Receives one message; `again` receives the next from inside the handler.
    void receive_one(bool again = false) {
        stream.receive([this, again](std::exception_ptr error, boost::asio::const_buffer message) {
            // Google Test evaluates the streamed text when the assertion fails and not otherwise,
            // so error_text() does not get a null pointer here.
            ASSERT_FALSE(error) << error_text(error);
            messages.emplace_back(static_cast<const char*>(message.data()), message.size());
            if (again) {
                receive_one();
            }
        });
    }

    // Must stay declared before `stream`: members are initialised in the order of their
    // declaration, and the stream's initialiser uses this pointer.
    std::shared_ptr<byte_stream_record_t> record;
    budgeted_stream_t stream;
    std::vector<std::string> messages;
};

// The last piece may be shorter, and empty input gives no pieces. 80 KiB in pieces of 16,384 bytes
// makes 5.
std::vector<std::string> chunks_of(const std::string& bytes, std::size_t size) {
    std::vector<std::string> chunks;
    for (std::size_t offset = 0; offset < bytes.size(); offset += size) {
        chunks.push_back(bytes.substr(offset, size));
    }
    return chunks;
}

// The bytes of the scripted input that the stream has taken.
std::size_t taken_bytes(const byte_stream_record_t& record, std::size_t wire_size) {
    std::size_t left = 0;
    for (const std::string& chunk : record.input) {
        left += chunk.size();
    }
    return wire_size - left;
}

TEST(length_prefixed_stream, streams_sharing_a_budget_hold_what_arrived_and_read_on_when_room_comes_back) {
    // Two 80 KiB messages, and room for 100 KiB beyond the first buffers: each stream holds the
    // bytes it has read beyond its first buffer, and no read of a step starts without room for
    // all of it, so both stop short. Once the first stream goes (as its owner ends a message that
    // makes no progress), its bytes come back and the second message is received.
    boost::asio::io_context context;
    // A frame has 4 + 81,920 = 81,924 bytes, 77,828 of them beyond the first 4,096. Two would need
    // 155,656 and the limit is 102,400, so one message can be completed but not both together.
    tn::io::receive_budget_t budget(100 << 10);
    auto first = std::make_unique<budgeted_peer_t>(context, budget);
    budgeted_peer_t second(context, budget);
    const std::string first_message = pattern(80 << 10, 'f');
    const std::string second_message = pattern(80 << 10, 's');
    for (auto [peer, message] : {std::pair{first.get(), &first_message}, std::pair{&second, &second_message}}) {
        peer->record->input.push_back(le32(static_cast<std::uint32_t>(message->size())));
        for (std::string& chunk : chunks_of(*message, 16384)) {
            peer->record->input.push_back(std::move(chunk));
        }
    }
    const std::size_t wire_size = 4 + first_message.size();
    first->receive_one();
    second.receive_one();
    // Returns with both streams waiting for room, since such a wait does not keep the loop busy.
    // restart() makes the second run() below possible.
    context.run();
    context.restart();
    EXPECT_TRUE(first->messages.empty());
    EXPECT_TRUE(second.messages.empty());
    const std::size_t first_taken = taken_bytes(*first->record, wire_size);
    const std::size_t second_taken = taken_bytes(*second.record, wire_size);
    // Shows that the first stream did grow before it stopped, so the budget check that follows is
    // about bytes really held.
    EXPECT_GT(first_taken, budgeted_stream_t::default_buffer_size);
    // The first buffer of a stream is not charged to the budget, hence the deduction for two of
    // them.
    EXPECT_EQ(budget.used(), first_taken + second_taken - 2 * budgeted_stream_t::default_buffer_size);
    // A read starts only with room for a whole step; two that start at once pass the limit by
    // at most one step.
    EXPECT_LE(budget.used(), budget.limit() + budgeted_stream_t::receive_step);
    for (const std::size_t request : second.record->read_requests) {
        EXPECT_LE(request, budgeted_stream_t::receive_step);
    }

    // Destroying a stream in the middle of a message gives its share back, and the waiting stream
    // goes on reading during the run() that follows.
    first.reset();
    context.run();
    EXPECT_EQ(second.messages, std::vector<std::string>{second_message});
    // 81,924 - 4,096 = 77,828 bytes stay charged while the message handed out lies in the buffer.
    // The next receive gives them back inside the call, before any further input arrives.
    EXPECT_EQ(budget.used(), wire_size - budgeted_stream_t::default_buffer_size) << "the message is still in place";
    second.receive_one();
    EXPECT_EQ(budget.used(), 0u) << "the buffer is back to its first size";
}

TEST(length_prefixed_stream, messages_within_the_first_buffer_need_no_budget) {
    // With no room at all, a frame of up to 4096 bytes is read and handed out; one byte more
    // waits after its length field. A refused length is refused whatever the budget.
    struct case_t {
        std::string wire;
        std::string outcome;  // the message's size, "waits" or the failure's text
    };
    // With the length field, 4,092 bytes make 4,096 and fill the first buffer exactly; 4,093 make
    // 4,097 and need one byte of budget that is not there.
    const std::vector<case_t> cases = {
        {frame(""), "0"},
        {frame(pattern(4092, 'a')), "4092"},
        {frame(pattern(4093, 'b')), "waits"},
        {frame(pattern(1 << 20, 'c')), "waits"},
        {le32(67108865), "Received message size is too big: 67108865"},
    };
    for (const case_t& c : cases) {
        boost::asio::io_context context;
        tn::io::receive_budget_t budget(0);
        auto record = std::make_shared<byte_stream_record_t>();
        record->wait_at_end = true;
        for (std::string& chunk : chunks_of(c.wire, 4096)) {
            record->input.push_back(std::move(chunk));
        }
        budgeted_stream_t stream(fake_byte_stream_t(context, record), budgeted_stream_t::default_buffer_size, &budget);
        // This value stays when the handler does not run, which is how waiting is told from
        // delivery. It needs run() to return while a stream waits for room.
        std::string outcome = "waits";
        stream.receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
            outcome = error ? error_text(error) : std::to_string(message.size());
        });
        context.run();
        EXPECT_EQ(outcome, c.outcome) << c.wire.size() << " bytes on the wire";
        // Holds for the waiting cases too: a stream that waits for room has not reserved any of
        // it.
        EXPECT_EQ(budget.used(), 0u);
    }
}

TEST(length_prefixed_stream, with_a_budget_messages_still_arrive_whole_however_the_bytes_are_split) {
    // The budget has room for exactly the largest frame beyond the first buffer, so every
    // message is received in turn and each grown buffer is given back by the next receive.
    const std::vector<std::string> messages = {pattern(3, 'a'),    pattern(70000, 'b'), pattern(9000, 'c'), "",
                                               pattern(4092, 'd'), pattern(70000, 'e'), pattern(4093, 'f')};
    std::string wire;
    for (const auto& message : messages) {
        wire += frame(message);
    }
    std::vector<std::string> expected = messages;
    expected.push_back("error: End of file [asio.misc:2]");
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4099}, wire.size()}) {
        boost::asio::io_context context;
        // The largest frame is 4 + 70,000 = 70,004 bytes, of which 65,908 are charged. If the
        // buffer grown for the first such message were kept, the second would find no room,
        // drain() would end without its error entry and the comparison would fail.
        tn::io::receive_budget_t budget(70004 - budgeted_stream_t::default_buffer_size);
        auto record = std::make_shared<byte_stream_record_t>();
        for (std::string& piece : chunks_of(wire, chunk)) {
            record->input.push_back(std::move(piece));
        }
        budgeted_stream_t stream(fake_byte_stream_t(context, record), budgeted_stream_t::default_buffer_size, &budget);
        EXPECT_TRUE(drain(stream, context) == expected) << "chunks of " << chunk << " bytes";
        // The stream still exists here, so the zero shows that it gave its room back while alive
        // and not through its destructor.
        EXPECT_EQ(budget.used(), 0u) << "chunks of " << chunk << " bytes";
    }
}

TEST(length_prefixed_stream, a_stream_destroyed_while_waiting_for_room_calls_nobody) {
    boost::asio::io_context context;
    tn::io::receive_budget_t budget(10000);
    tn::io::receive_budget_t::share_t holder(&budget);
    // Takes up the entire limit. The peer's frame of 5,004 bytes needs 908 beyond the first
    // buffer, so its stream has to wait.
    holder.hold(10000);
    auto peer = std::make_unique<budgeted_peer_t>(context, budget);
    peer->record->input.push_back(frame(pattern(5000, 'w')));
    peer->receive_one();
    context.run();
    context.restart();
    ASSERT_TRUE(peer->messages.empty());
    // The order matters: the stream is destroyed while it waits, and only then does hold(0) return
    // the room, which would wake a waiter. The destroyed stream must be neither called nor
    // charged, so used() ends at 0.
    peer.reset();
    holder.hold(0);
    context.run();
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
