// The length-prefixed message stream of local IPC and node-link channels on arbitrary bytes
// from the peer: the first input byte sets the receive buffer's initial size, the rest is the
// peer's stream; messages are received until the stream fails at the end of the input.
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <functional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using socket_t = boost::asio::local::stream_protocol::socket;
    boost::asio::io_context io;
    socket_t ours(io);
    socket_t peer(io);
    boost::asio::local::connect_pair(ours, peer);
    const std::uint32_t buffer_size = size ? 4u << (data[0] % 12) : 4096;
    tn::io::length_prefixed_message_stream_t<socket_t> stream(std::move(ours), buffer_size);
    const std::size_t skip = size ? 1 : 0;
    boost::asio::async_write(
        peer, boost::asio::buffer(data + skip, size - skip),
        [&peer](const boost::system::error_code&, std::size_t) { peer.shutdown(socket_t::shutdown_send); });
    bool ended = false;
    std::string copy;
    std::function<void()> next = [&] {
        stream.receive([&](std::exception_ptr error, boost::asio::const_buffer message) {
            if (error) {
                ended = true;
                return;
            }
            copy.assign(static_cast<const char*>(message.data()), message.size());  // must lie in readable memory
            next();
        });
    };
    next();
    io.run();
    if (!ended) {
        __builtin_trap();  // the end of the input must end the stream
    }
    return 0;
}
