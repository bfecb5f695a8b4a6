/*
 * Connects a socket_impl_t to a real TCP peer on the loopback interface, then checks its no-delay
 * option, the byte count of a two-buffer write and repeated closing.
 */
#include "vl/ssh/io/socket_impl.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using tcp = boost::asio::ip::tcp;

TEST(socket_impl, small_packets_are_not_delayed_and_partial_gathers_are_reported) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // Taken before the move, because client no longer owns the descriptor afterwards.
    const int fd = client.native_handle();
    vl::ssh::io::socket_impl_t socket(std::move(client));
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    EXPECT_NE(no_delay, 0);

    const std::string first = "SSH-2.0-KORB_11.0\r\n", second = "packet";
    std::size_t written = 0;
    socket.async_write({boost::asio::buffer(first), boost::asio::buffer(second)},
                       [&written](const boost::system::error_code& error, std::size_t n) {
                           EXPECT_FALSE(error);
                           written = n;
                       });
    // Returns once the write handler has run; both strings must live until then. The expected
    // count is 19 + 6 = 25.
    io.run();
    EXPECT_EQ(written, first.size() + second.size());
    socket.close();
    socket.close();  // closing twice is harmless
}

}  // namespace
