#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vl::ssh::connection {

// One byte stream of a channel: its main data or one type of extended data. Offers the
// partial-read and partial-write operations of an asio stream socket, so asio's composed
// reads and writes work on it. At most one read and one write are outstanding at a time.
class subchannel_t {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using handler_t = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual ~subchannel_t() = default;

    virtual executor_type get_executor() = 0;
    virtual void async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) = 0;
    virtual void async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) = 0;
    // Whether a read started now completes from bytes or an end already at hand: its handler
    // is then posted, never run from inside the channel's handling of an arriving message.
    // False when that is not known.
    virtual bool read_at_hand() const { return false; }

    // Any completion handler, also a move-only one, as a copyable function.
    template <typename Handler>
    static handler_t make_handler(Handler&& handler) {
        auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        return [held](const boost::system::error_code& error, std::size_t bytes) { (*held)(error, bytes); };
    }

    // Reads into the first non-empty buffer of the sequence.
    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            first = *it;
            if (first.size() != 0) {
                break;
            }
        }
        async_read_some(first, make_handler(std::forward<Handler>(handler)));
    }

    template <typename ConstBuffers, typename Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        std::vector<boost::asio::const_buffer> sequence(boost::asio::buffer_sequence_begin(buffers),
                                                        boost::asio::buffer_sequence_end(buffers));
        async_write_some(std::move(sequence), make_handler(std::forward<Handler>(handler)));
    }
};

}  // namespace vl::ssh::connection
