#pragma once

#include "vl/ssh/io/socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/vector.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vl::ssh::io {

// A socket with a fixed input buffer from which its user takes exactly n bytes, peeks at n
// bytes or takes a line up to a delimiter, and an output buffer that its user appends to (or
// builds packets in) and that goes to the socket in one write per turn of the event loop.
// Always created with std::make_shared: every completion it starts holds it alive.
class buffered_io_t : public std::enable_shared_from_this<buffered_io_t> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The views point into the input buffer and stay valid until the next receive request.
        virtual void received(boost::asio::const_buffer data) = 0;
        virtual void received_until(bool delimiter_found, boost::asio::const_buffer data) = 0;
        virtual void failed(const boost::system::error_code& error) = 0;
        virtual void output_drained() = 0;
    };

    buffered_io_t(boost::asio::io_context& io, std::unique_ptr<socket_t> socket, std::size_t buffer_size);

    void set_delegate(delegate_t* delegate) { delegate_ = delegate; }
    std::size_t buffer_size() const { return buffer_size_; }

    // At most one receive request is outstanding; each ends in exactly one delegate call
    // unless the object is stopped first. Buffered data is delivered through the event loop.
    void receive(std::size_t n, bool peek);
    void receive_until(std::size_t limit, std::string delimiter);

    void send(std::string_view data);
    // `size` more bytes at the end of the output, for the caller to fill before it returns to
    // the event loop; the pointer is valid until the next call on this object.
    char* extend_output(std::size_t size);
    // Takes back the last `size` bytes of the latest extend_output, before the loop turns.
    void retract_output(std::size_t size) {
        output_.erase(output_.end() - static_cast<std::ptrdiff_t>(size), output_.end());
    }

    // Stops reading, writes out the queue, then closes the socket; a queue that a peer has not
    // taken within `linger_limit` (it stopped reading) is dropped and the socket closed.
    void stop();

    // Long enough for a peer that reads to take a farewell message, short enough that one that
    // does not cannot hold the socket and the queue.
    static constexpr std::chrono::seconds linger_limit{5};
    // An output buffer keeps its memory for the next packets up to this size when the output
    // drains, and gives back more: a link that once sent in bulk does not hold the peak.
    static constexpr std::size_t retained_output_capacity = 256 * 1024;

private:
    enum state_t : std::uint32_t { idle = 0, receiving = 1, receiving_until = 2, stopped = 3 };

    struct line_t {
        bool found;
        std::size_t size;
    };

    std::size_t buffered() const { return write_pos_ - read_pos_; }
    std::optional<line_t> search_line(std::size_t from) const;
    using bytes_t = boost::container::vector<char>;

    void deliver_line(line_t line);
    void deliver_bytes();
    void read_next();
    void on_read(const boost::system::error_code& error, std::size_t size);
    void schedule_write();
    void start_write();
    void write_rest();
    void on_write(const boost::system::error_code& error, std::size_t size);
    void release_spare_output();
    void close_socket();

    boost::asio::io_context& io_;
    delegate_t* delegate_ = nullptr;
    std::unique_ptr<socket_t> socket_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffer_size_;
    std::size_t read_pos_ = 0;
    std::size_t write_pos_ = 0;
    std::size_t count_ = 0;
    // Output appended since the write in flight started, and the bytes of that write, of which
    // the first `written_` have gone.
    bytes_t output_;
    bytes_t writing_;
    std::size_t written_ = 0;
    bool write_in_flight_ = false;
    bool write_scheduled_ = false;
    std::uint32_t state_ = idle;
    bool peek_ = false;
    std::string delimiter_;
    boost::asio::steady_timer linger_;
};

}  // namespace vl::ssh::io
