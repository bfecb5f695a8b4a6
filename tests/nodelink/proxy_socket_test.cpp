// The byte stream over one SSH channel, on a channel that buffers like the real one: every
// read completes in a turn of its own, never inside the channel's handling of arriving data,
// and a read of what the channel holds already takes one turn, not two.
#include "tn/link/proxy_socket.hpp"
#include "vl/ssh/connection/channel.hpp"
#include "vl/ssh/connection/subchannel_impl.hpp"
#include "vl/ssh/error.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vl::ssh::connection::subchannel_impl_t;

// A channel whose main stream is the real buffering stream, fed by the test.
class held_channel_t final : public vl::ssh::connection::channel_t, private subchannel_impl_t::delegate_t {
public:
    explicit held_channel_t(boost::asio::io_context& io) : io_(io), main(*this, io) {}

    using subchannel_t::async_read_some;
    using subchannel_t::async_write_some;
    executor_type get_executor() override { return io_.get_executor(); }
    void async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) override {
        main.async_read_some(buffer, std::move(handler));
    }
    void async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) override {
        main.async_write_some(std::move(buffers), std::move(handler));
    }
    bool read_at_hand() const override { return main.read_at_hand(); }
    std::uint32_t initial_local_window() const override { return 1 << 20; }
    void open_subchannel(std::uint32_t) override {}
    void close_subchannel(std::uint32_t) override {}
    subchannel_t& subchannel(std::uint32_t) override { throw std::out_of_range("no extended data"); }
    void send_request(const std::string&, const std::string&, reply_handler_t) override {}
    void set_request_handler(request_handler_t*) override {}

private:
    void consumed(std::uint32_t) override {}
    std::size_t write(const std::vector<boost::asio::const_buffer>& buffers) override {
        return boost::asio::buffer_size(buffers);
    }

    boost::asio::io_context& io_;

public:
    subchannel_impl_t main;
};

TEST(link_proxy_socket, each_read_completes_one_turn_after_its_bytes_or_end_are_there) {
    boost::asio::io_context io;
    auto owned = std::make_unique<held_channel_t>(io);
    held_channel_t& channel = *owned;
    tn::link::link_t::proxy_socket_t socket(std::move(owned));
    char buffer[4];
    std::vector<std::string> reads;
    const auto read = [&] {
        socket.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t n) {
            reads.push_back(error ? error.message() : std::string(buffer, n));
        });
    };

    struct step_t {
        const char* what;
        bool ends_first;         // the channel's data ends before the read starts
        const char* arrives;     // delivered while the read waits, or nothing
        std::string completion;  // what the read gets after one turn
    };
    const std::string end = vl::ssh::make_error_code(vl::ssh::error_t::end_of_channel_data).message();
    const step_t steps[] = {
        {"waits, then bytes arrive", false, "0123456789", "0123"},
        {"bytes at hand", false, nullptr, "4567"},
        {"the last bytes at hand", false, nullptr, "89"},
        {"the end at hand", true, nullptr, end},
    };
    for (const step_t& step : steps) {
        if (step.ends_first) {
            channel.main.end_of_data();
        }
        const std::size_t before = reads.size();
        read();
        if (step.arrives != nullptr) {
            channel.main.deliver(boost::asio::buffer(std::string(step.arrives)));
        }
        EXPECT_EQ(reads.size(), before) << step.what << ": completed inside the call";
        io.restart();
        EXPECT_EQ(io.poll_one(), 1u) << step.what;
        ASSERT_EQ(reads.size(), before + 1) << step.what << ": not completed after one turn";
        EXPECT_EQ(reads.back(), step.completion) << step.what;
    }
}

}  // namespace
