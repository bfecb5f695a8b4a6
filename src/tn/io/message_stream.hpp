#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <list>

namespace tn::io {

// An asynchronous stream of whole messages. At most one `receive` and at most one `send`
// may be outstanding at a time; the two may overlap. Unless the stream is destroyed first,
// every handler is called exactly once, on the stream's executor.
class message_stream_t {
public:
    // A null exception and the message, or an exception and an empty buffer. The buffer
    // points into the stream and stays valid until the next `receive` is started.
    using read_handler_t = std::function<void(std::exception_ptr, boost::asio::const_buffer)>;
    using write_handler_t = std::function<void(std::exception_ptr)>;

    // Messages already at hand go to a user that asks for the next one from inside its
    // handler in one turn of the loop, at most this many (an IPC link's batch), so a busy
    // stream does not hold up other work.
    static constexpr std::size_t max_deliveries_per_turn = 32;

    virtual ~message_stream_t() = default;

    virtual void receive(read_handler_t handler) = 0;

    // Writes every buffer as one message, in list order.
    virtual void send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) = 0;

    virtual boost::asio::any_io_executor get_executor() = 0;
};

}  // namespace tn::io
