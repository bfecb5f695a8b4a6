// One subchannel stream against a recording channel: buffering, the reported consumption,
// replaced waits, ends of data and the channel's finish.
#include "vl/ssh/connection/subchannel_impl.hpp"
#include "vl/ssh/error.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vl::ssh::error_t;
using vl::ssh::make_error_code;
using vl::ssh::connection::subchannel_impl_t;

// The fixture acts as the stream's delegate, so each test sees what the stream reports as read and
// decides through window how much a write may take.
class subchannel_test : public ::testing::Test, public subchannel_impl_t::delegate_t {
protected:
    void consumed(std::uint32_t bytes) override { consumed_counts.push_back(bytes); }
    // Takes the smaller of window and the bytes offered, and shrinks window by that much. With
    // window 3 and 10 bytes offered it returns 3 and leaves 0. A return of 0 means there is no
    // room, and the stream then keeps the write waiting.
    std::size_t write(const std::vector<boost::asio::const_buffer>& buffers) override {
        const std::size_t n = std::min(window, boost::asio::buffer_size(buffers));
        window -= n;
        return n;
    }

    void poll() {
        // A poll that runs out of work leaves the io_context stopped, and a further poll would
        // return without running handlers posted since.
        io.restart();
        io.poll();
    }

    struct result_t {
        int calls = 0;
        boost::system::error_code error;
        std::size_t bytes = 0;
    };
    // The handler keeps a reference, so the result has to outlive the wait. Counting calls shows a
    // lost completion as 0 and a doubled one as 2.
    auto record(result_t& result) {
        return [&result](const boost::system::error_code& e, std::size_t n) {
            ++result.calls;
            result.error = e;
            result.bytes = n;
        };
    }

    boost::asio::io_context io;
    std::vector<std::uint32_t> consumed_counts;
    std::size_t window = 0;
    // Declared last, as it is built from io and calls back into the members above; it is also
    // destroyed before them.
    subchannel_impl_t stream{*this, io};
};

TEST_F(subchannel_test, a_waiting_read_takes_what_fits_and_the_rest_waits_for_the_next) {
    char small[4];
    char large[16];
    result_t first, second;
    EXPECT_FALSE(stream.read_at_hand());
    stream.async_read_some(boost::asio::buffer(small), record(first));
    // The string dies with this statement, so the later read of "456789" works only if the stream
    // keeps its own copy of what did not fit.
    stream.deliver(boost::asio::buffer(std::string("0123456789")));
    EXPECT_EQ(first.calls, 1);  // directly, on the packet's path
    EXPECT_EQ(std::string(small, 4), "0123");
    EXPECT_EQ(consumed_counts, (std::vector<std::uint32_t>{4}));
    EXPECT_TRUE(stream.read_at_hand());
    stream.async_read_some(boost::asio::buffer(large), record(second));
    EXPECT_EQ(second.calls, 0);  // posted
    poll();
    EXPECT_EQ(std::string(large, second.bytes), "456789");
    EXPECT_EQ(consumed_counts, (std::vector<std::uint32_t>{4, 6}));
    EXPECT_FALSE(stream.read_at_hand());
}

TEST_F(subchannel_test, buffered_bytes_come_before_the_end_of_data_and_a_second_eof_is_an_error) {
    char buffer[16];
    stream.deliver(boost::asio::buffer(std::string("sixsix")));
    EXPECT_TRUE(consumed_counts.empty());  // counted only when read
    stream.end_of_data();
    result_t a, b, c;
    stream.async_read_some(boost::asio::buffer(buffer), record(a));
    poll();
    EXPECT_TRUE(stream.read_at_hand());  // the end
    stream.async_read_some(boost::asio::buffer(buffer), record(b));
    poll();
    EXPECT_EQ(a.bytes, 6u);
    EXPECT_EQ(b.error, make_error_code(error_t::end_of_channel_data));
    // Data and a second end after the first one give the next read a protocol error. "late" is
    // neither handed out nor counted, so consumed_counts stays at the single 6.
    stream.deliver(boost::asio::buffer(std::string("late")));
    stream.end_of_data();
    stream.async_read_some(boost::asio::buffer(buffer), record(c));
    poll();
    EXPECT_EQ(c.error, make_error_code(error_t::protocol_error));
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(consumed_counts, (std::vector<std::uint32_t>{6}));
}

TEST_F(subchannel_test, a_new_wait_replaces_the_old_one) {
    char buffer[8];
    result_t first, second, write_first, write_second;
    stream.async_read_some(boost::asio::buffer(buffer), record(first));
    // The displaced handler is dropped without a call, not even one with an error.
    stream.async_read_some(boost::asio::buffer(buffer), record(second));
    stream.deliver(boost::asio::buffer(std::string("x")));
    const std::string data(10, 'w');
    stream.async_write_some({boost::asio::buffer(data)}, record(write_first));
    stream.async_write_some({boost::asio::buffer(data)}, record(write_second));
    // Both writes found window at 0. Now resume_write makes the stream ask the delegate again, and
    // the surviving write completes with 3 of its 10 bytes.
    window = 3;
    stream.resume_write();
    poll();
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(write_first.calls, 0);
    EXPECT_EQ(write_second.bytes, 3u);
}

TEST_F(subchannel_test, finish_completes_waiting_read_and_write_with_its_error) {
    char buffer[8];
    result_t read, write, later;
    stream.async_read_some(boost::asio::buffer(buffer), record(read));
    stream.async_write_some({boost::asio::buffer(buffer)}, record(write));
    const auto closed = make_error_code(error_t::channel_closed);
    // No poll comes before the checks: the waiting handlers run inside finish itself.
    stream.finish(closed);
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(write.calls, 1);
    EXPECT_EQ(read.error, closed);
    EXPECT_EQ(write.error, closed);
    // There is room now, so a window still at 100 afterwards proves that the late write never
    // reached the delegate.
    window = 100;
    stream.async_write_some({boost::asio::buffer(buffer)}, record(later));
    poll();
    EXPECT_EQ(later.error, closed);
    EXPECT_EQ(window, 100u);
}

TEST_F(subchannel_test, empty_writes_complete_at_once_and_empty_data_completes_no_read) {
    result_t write, read;
    // This completes although window is 0, since an empty write has nothing to wait for.
    stream.async_write_some({}, record(write));
    poll();
    EXPECT_EQ(write.calls, 1);
    EXPECT_FALSE(write.error);
    char buffer[4];
    stream.async_read_some(boost::asio::buffer(buffer), record(read));
    stream.deliver(boost::asio::const_buffer());
    poll();
    EXPECT_EQ(read.calls, 0);
}

}  // namespace
