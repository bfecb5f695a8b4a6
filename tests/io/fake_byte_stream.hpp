#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tn::io::test {

// What a fake byte stream was given and what it did; shared with the test, which keeps
// it after the stream itself has been moved into a message stream.
struct byte_stream_record_t {
    // Served in order; a read takes at most the front chunk. End of file after the last,
    // unless reads are to wait there forever.
    std::deque<std::string> input;
    bool wait_at_end = false;
    std::shared_ptr<void> waiting_read;      // the handler of a read that waits forever
    std::vector<std::size_t> read_requests;  // buffer size of every read call
    struct write_call_t {
        std::size_t buffer_count;
        std::string bytes;
    };
    std::vector<write_call_t> write_calls;
    std::string written;  // all write calls, concatenated
};

// A byte stream for the framing template that serves scripted input and records every
// read and write call. Completions are posted, as a socket's are.
class fake_byte_stream_t {
public:
    using executor_type = boost::asio::any_io_executor;

    fake_byte_stream_t(boost::asio::io_context& context, std::shared_ptr<byte_stream_record_t> record)
        : executor_(context.get_executor()), record_(std::move(record)) {}

    executor_type get_executor() const { return executor_; }

    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        const std::size_t requested = boost::asio::buffer_size(buffers);
        record_->read_requests.push_back(requested);
        boost::system::error_code error;
        std::size_t count = 0;
        if (requested > 0 && record_->input.empty() && record_->wait_at_end) {
            record_->waiting_read = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
            return;
        }
        if (requested > 0 && record_->input.empty()) {
            error = boost::asio::error::eof;
        } else if (requested > 0) {
            std::string& chunk = record_->input.front();
            count = boost::asio::buffer_copy(buffers, boost::asio::buffer(chunk));
            chunk.erase(0, count);
            if (chunk.empty()) {
                record_->input.pop_front();
            }
        }
        boost::asio::post(
            executor_, [handler = std::forward<Handler>(handler), error, count]() mutable { handler(error, count); });
    }

    template <typename ConstBuffers, typename Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        byte_stream_record_t::write_call_t call{0, {}};
        for (auto buffer = boost::asio::buffer_sequence_begin(buffers);
             buffer != boost::asio::buffer_sequence_end(buffers); ++buffer) {
            ++call.buffer_count;
            call.bytes.append(static_cast<const char*>((*buffer).data()), (*buffer).size());
        }
        const std::size_t count = call.bytes.size();
        record_->written += call.bytes;
        record_->write_calls.push_back(std::move(call));
        boost::asio::post(executor_, [handler = std::forward<Handler>(handler), count]() mutable {
            handler(boost::system::error_code(), count);
        });
    }

private:
    executor_type executor_;
    std::shared_ptr<byte_stream_record_t> record_;
};

}  // namespace tn::io::test
