// How the link cuts its queue into batches: each gathered write takes the oldest queued
// messages, at most 32 of them and at most 256 KiB together, except that a message larger
// than that goes alone.
#include "io/fake_message_stream.hpp"
#include "tn/io/ipc_link.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using tn::io::ipc_link_t;
using tn::io::message_buffer_t;
using tn::io::test::message_stream_script_t;

constexpr std::size_t kib = 1024;

struct silent_delegate_t : ipc_link_t::delegate_t {
    void on_message(const char*, int) override {}
    void on_error(std::exception_ptr) override { ++errors; }
    int errors = 0;
};

// Message `index` of `size` bytes; the bytes tell messages apart, so order and content are
// checked along with the cut.
std::string queued_message(std::size_t index, std::size_t size) {
    std::string text(size, static_cast<char>('a' + index % 26));
    const std::string tag = std::to_string(index) + ":";
    text.replace(0, std::min(tag.size(), size), tag, 0, std::min(tag.size(), size));
    return text;
}

message_buffer_t buffer_of(const std::string& text) {
    message_buffer_t buffer(static_cast<std::uint32_t>(text.size()));
    std::memcpy(buffer.data.get(), text.data(), text.size());
    return buffer;
}

std::vector<std::size_t> repeated(std::size_t count, std::size_t size) { return std::vector<std::size_t>(count, size); }

std::vector<std::size_t> joined(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A first message is being written while the row's messages are queued behind it in one turn;
// then every write completes in turn. The row gives the number of messages of each batch after
// the first.
TEST(ipc_link_batches, each_write_takes_at_most_32_messages_or_256_kib) {
    struct case_t {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> batches;
    };
    const std::vector<case_t> cases = {
        {"32 small messages are one batch", repeated(32, 1), {32}},
        {"the 33rd small message waits for the next write", repeated(33, 1), {32, 1}},
        {"70 small messages", repeated(70, 10), {32, 32, 6}},
        {"empty messages count too", repeated(40, 0), {32, 8}},
        {"100 KiB messages, two a batch", repeated(5, 100 * kib), {2, 2, 1}},
        {"exactly 256 KiB is one batch", repeated(5, 64 * kib), {4, 1}},
        {"one byte over 256 KiB waits", joined(repeated(3, 64 * kib), {64 * kib + 1, 1}), {3, 2}},
        {"32 messages of exactly 256 KiB, both bounds at once", repeated(33, 8 * kib), {32, 1}},
        {"a message above 256 KiB goes alone", {1, 300 * kib, 1, 1}, {1, 1, 2}},
        {"a large first message goes alone", {300 * kib, 1}, {1, 1}},
        {"bytes bind before the count", repeated(40, 10 * kib), {25, 15}},
    };
    for (const case_t& row : cases) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context context;
        auto script = std::make_shared<message_stream_script_t>();
        silent_delegate_t delegate;
        ipc_link_t link(&delegate, std::make_unique<tn::io::test::fake_message_stream_t>(context, script));

        std::vector<std::string> queued;
        std::vector<std::string> completed;
        const auto send = [&](std::string text) {
            queued.push_back(text);
            link.send(buffer_of(text), [&completed, text](std::exception_ptr) { completed.push_back(text); });
        };
        send("first");
        for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            send(queued_message(i, row.sizes[i]));
        }
        ASSERT_EQ(script->sends.size(), 1u);
        ASSERT_EQ(script->sends[0], std::vector<std::string>{"first"});

        // Each completed write starts the next batch at once; there is never more than one
        // write outstanding, and a write beyond the expected ones would show here.
        for (std::size_t batch = 0; batch <= row.batches.size() && script->write_handler; ++batch) {
            script->complete_send();
        }
        EXPECT_FALSE(script->write_handler) << "a write still outstanding";
        ASSERT_EQ(script->sends.size(), row.batches.size() + 1);
        std::vector<std::size_t> counts;
        std::vector<std::string> written;
        for (std::size_t batch = 1; batch < script->sends.size(); ++batch) {
            const std::vector<std::string>& messages = script->sends[batch];
            counts.push_back(messages.size());
            written.insert(written.end(), messages.begin(), messages.end());
            const std::size_t bytes = std::accumulate(messages.begin(), messages.end(), std::size_t{0},
                                                      [](std::size_t sum, const std::string& m) { return sum + m.size(); });
            EXPECT_TRUE(messages.size() == 1 || bytes <= 256 * kib) << "batch " << batch << ": " << bytes << " bytes";
        }
        EXPECT_EQ(counts, row.batches);
        EXPECT_TRUE(written == std::vector<std::string>(queued.begin() + 1, queued.end())) << "order or content";
        EXPECT_TRUE(completed == queued) << "completions in queue order";
        EXPECT_EQ(link.queued_output(), 0u);
        EXPECT_EQ(delegate.errors, 0);
    }
}

}  // namespace
