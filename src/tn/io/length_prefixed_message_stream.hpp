#pragma once

#include "tn/io/message_stream.hpp"
#include "tn/io/receive_budget.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/post.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tn::io {

// Byte order of the 4-byte length field in front of every message. The suite's peers
// speak little-endian.
enum class endianness_t { little = 0, big = 1 };

// A message stream over a byte stream: each message is its length as a 32-bit unsigned
// integer followed by the payload. Reads take whatever has arrived into one reused receive
// buffer, so a burst of small messages costs one read; messages are handed out in place.
// With a receive budget, the bytes of a message larger than the initial buffer count towards
// the budget as they arrive, beyond that buffer's size: the length field alone holds nothing.
// Its body is read `receive_step` bytes at a time, each read only while the budget has room
// for one more step (until then the stream reads nothing, so a peer whose sending waits for
// our reads is held back); its buffer is freed, the budget given back, when the next receive
// starts. Streams that share a budget can therefore hold it full with unfinished messages:
// their owner ends the ones that make no progress (see `receiving_large_message`).
template <typename ByteStream, endianness_t Order = endianness_t::little>
class length_prefixed_message_stream_t final : public message_stream_t, private util::callback_wrapper_t {
public:
    static constexpr std::uint32_t max_message_size = 0x4000000;
    static constexpr std::uint32_t default_buffer_size = 4096;
    // While a message larger than the receive buffer arrives, the buffer grows at most
    // by this much (or doubles) once the bytes already read have filled it, so a length
    // field alone never makes the stream commit memory the peer has not sent.
    static constexpr std::uint32_t growth_step = 0x10000;
    // With a budget, the most bytes one read of a large message's body may bring: the room
    // the budget must have before the read starts.
    static constexpr std::uint32_t receive_step = 0x10000;

    // The budget, when given, outlives the stream. A length above `largest_message` (at most
    // `max_message_size`) fails the receive before any of the message's body is read.
    explicit length_prefixed_message_stream_t(ByteStream socket,
                                              std::uint32_t initial_buffer_size = default_buffer_size,
                                              receive_budget_t* budget = nullptr,
                                              std::uint32_t largest_message = max_message_size)
        : socket_(std::move(socket)),
          base_buffer_size_(std::max<std::uint32_t>(initial_buffer_size, header_size)),
          largest_message_(std::min(largest_message, max_message_size)),
          receive_buffer_(std::make_unique<char[]>(base_buffer_size_)),
          receive_buffer_size_(base_buffer_size_),
          budget_share_(budget),
          budgeted_(budget != nullptr) {}

    length_prefixed_message_stream_t(length_prefixed_message_stream_t&&) = default;

    ~length_prefixed_message_stream_t() override { cancel(); }

    // The handler never runs inside this call. A receive started from inside the handler is
    // served in the same turn while whole messages are buffered, at most
    // `max_deliveries_per_turn` of them, the others in a later turn.
    void receive(read_handler_t handler) override {
        read_handler_ = std::move(handler);
        release_delivered_buffer();
        if (delivering_) {
            return;  // the delivery that called the handler goes on
        }
        if (next_message_ready()) {
            boost::asio::post(socket_.get_executor(), wrap([this] { deliver_next_message(); }));
        } else {
            read_more();
        }
    }

    // Each write step gathers at most `max_gather` buffers from where the last one stopped,
    // so a batch of n messages costs O(n + bytes) however the socket splits it.
    void send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) override {
        write_handler_ = std::move(handler);
        length_fields_.reserve(messages.size());
        output_.reserve(2 * messages.size());
        for (const auto& message : messages) {
            length_fields_.push_back(to_wire(static_cast<std::uint32_t>(message.size())));
            output_.push_back(boost::asio::buffer(&length_fields_.back(), header_size));
            if (message.size() != 0) {
                output_.push_back(message);
            }
        }
        next_output_ = 0;
        if (output_.empty()) {
            boost::asio::post(socket_.get_executor(), wrap([this] { finish_send(nullptr); }));
            return;
        }
        write_more();
    }

    boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    // Every byte read from the byte stream so far.
    std::uint64_t received_bytes() const { return received_bytes_; }
    // A receive waits for the rest of a message larger than the initial buffer (its length
    // field has arrived), whether the peer is slow or the budget has no room for the next step.
    bool receiving_large_message() const {
        const std::optional<std::uint32_t> length = next_length();
        return read_handler_ && !delivering_ && length && header_size + std::uint64_t{*length} > base_buffer_size_ &&
               !next_message_ready();
    }

private:
    static constexpr std::uint32_t header_size = sizeof(std::uint32_t);

    static std::uint32_t to_wire(std::uint32_t value) {
        if constexpr (Order == endianness_t::big) {
            return boost::endian::native_to_big(value);
        } else {
            return boost::endian::native_to_little(value);
        }
    }

    static std::uint32_t from_wire(std::uint32_t value) {
        if constexpr (Order == endianness_t::big) {
            return boost::endian::big_to_native(value);
        } else {
            return boost::endian::little_to_native(value);
        }
    }

    // What one gathered write of the system takes at most.
    static constexpr std::size_t max_gather = 64;

    static std::exception_ptr to_exception(const boost::system::error_code& error) {
        return std::make_exception_ptr(boost::system::system_error(error));
    }

    void write_more() {
        if (next_output_ == output_.size()) {
            return finish_send(nullptr);
        }
        const std::size_t count = std::min(output_.size() - next_output_, max_gather);
        socket_.async_write_some(std::span<const boost::asio::const_buffer>(output_.data() + next_output_, count),
                                 wrap([this](const boost::system::error_code& error, std::size_t written) {
                                     if (error) {
                                         return finish_send(to_exception(error));
                                     }
                                     consume_output(written);
                                     write_more();
                                 }));
    }

    void consume_output(std::size_t written) {
        while (written != 0) {
            boost::asio::const_buffer& front = output_[next_output_];
            if (written < front.size()) {
                front += written;
                return;
            }
            written -= front.size();
            ++next_output_;
        }
    }

    // The handler may destroy the stream: nothing touches `this` after the call.
    void finish_send(std::exception_ptr error) {
        length_fields_.clear();
        output_.clear();
        std::exchange(write_handler_, nullptr)(std::move(error));
    }

    std::uint32_t buffered() const { return data_end_ - data_begin_; }

    // The length field of the next message, once it has arrived.
    std::optional<std::uint32_t> next_length() const {
        if (buffered() < header_size) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, receive_buffer_.get() + data_begin_, header_size);
        return from_wire(length);
    }

    // The buffered bytes hold a whole message or a length that is refused.
    bool next_message_ready() const {
        const auto length = next_length();
        return length && (*length > largest_message_ || buffered() - header_size >= *length);
    }

    // The next message draws on the budget: it is larger than the initial buffer, and the
    // budget counts its bytes beyond that buffer's size.
    bool budgets_next_message() const {
        const std::optional<std::uint32_t> length = next_length();
        return budgeted_ && length && header_size + std::uint64_t{*length} > base_buffer_size_;
    }

    void read_more() {
        make_room();
        std::uint32_t read_end = receive_buffer_size_;
        if (budgets_next_message()) {
            // The message starts at the front of the buffer (make_room moved it there), and the
            // buffer ends where the message does.
            read_end = std::min(receive_buffer_size_, data_end_ + receive_step);
            if (read_end > base_buffer_size_ && !budget_share_.has_room_for(read_end - base_buffer_size_)) {
                budget_share_.wait_for_room(
                    wrap([this] { boost::asio::post(socket_.get_executor(), wrap([this] { read_more(); })); }));
                return;
            }
        }
        socket_.async_read_some(boost::asio::buffer(receive_buffer_.get() + data_end_, read_end - data_end_),
                                wrap([this](const boost::system::error_code& error, std::size_t count) {
                                    if (error) {
                                        return fail_receive(to_exception(error));
                                    }
                                    data_end_ += static_cast<std::uint32_t>(count);
                                    received_bytes_ += count;
                                    if (budgets_next_message() && data_end_ > base_buffer_size_) {
                                        budget_share_.hold(data_end_ - base_buffer_size_);
                                    }
                                    if (next_message_ready()) {
                                        deliver_next_message();
                                    } else {
                                        read_more();
                                    }
                                }));
    }

    // Once the message handed out may no longer be used: a buffer grown for it goes back to
    // the initial size and the budget gets its bytes back. A buffer grown for a message ends
    // where the message ends, so nothing of the next one is in it.
    void release_delivered_buffer() {
        if (!budgeted_ || receive_buffer_size_ == base_buffer_size_ || buffered() != 0) {
            return;
        }
        receive_buffer_ = std::make_unique_for_overwrite<char[]>(base_buffer_size_);
        receive_buffer_size_ = base_buffer_size_;
        data_begin_ = data_end_ = 0;
        budget_share_.hold(0);
    }

    // Makes room after the buffered bytes for the rest of the next message: a partial
    // message that would not fit where it is moves to the front, and the buffer grows only
    // once the bytes already read fill it.
    void make_room() {
        if (data_begin_ == data_end_) {
            data_begin_ = data_end_ = 0;
        }
        const auto length = next_length();
        const std::uint32_t needed = header_size + length.value_or(0);
        if (data_begin_ > 0 && data_begin_ + std::uint64_t{needed} > receive_buffer_size_) {
            std::memmove(receive_buffer_.get(), receive_buffer_.get() + data_begin_, buffered());
            data_end_ -= data_begin_;
            data_begin_ = 0;
        }
        if (data_end_ == receive_buffer_size_) {
            const std::uint32_t size =
                std::min(needed, std::max(receive_buffer_size_ * 2, receive_buffer_size_ + growth_step));
            auto buffer = std::make_unique_for_overwrite<char[]>(size);
            std::memcpy(buffer.get(), receive_buffer_.get(), data_end_);
            receive_buffer_ = std::move(buffer);
            receive_buffer_size_ = size;
        }
    }

    // The message stays where it is until the next receive starts. The handler may destroy
    // the stream.
    void deliver_next_message() {
        auto still_here = wrap([](bool* here) { *here = true; });
        for (std::size_t delivered = 0; delivered < max_deliveries_per_turn; ++delivered) {
            const std::uint32_t length = *next_length();
            if (length > largest_message_) {
                return fail_receive(std::make_exception_ptr(
                    std::runtime_error("Received message size is too big: " + std::to_string(length))));
            }
            const char* message = receive_buffer_.get() + data_begin_ + header_size;
            data_begin_ += header_size + length;
            delivering_ = true;
            std::exchange(read_handler_, nullptr)(nullptr, boost::asio::const_buffer(message, length));
            bool here = false;
            still_here(&here);
            if (!here) {
                return;
            }
            delivering_ = false;
            if (!read_handler_ || !next_message_ready()) {
                break;
            }
        }
        if (!read_handler_) {
            return;
        }
        if (next_message_ready()) {
            boost::asio::post(socket_.get_executor(), wrap([this] { deliver_next_message(); }));  // a later turn
        } else {
            read_more();
        }
    }

    // The handler may destroy the stream: nothing touches `this` after the call.
    void fail_receive(std::exception_ptr error) {
        std::exchange(read_handler_, nullptr)(std::move(error), boost::asio::const_buffer());
    }

    ByteStream socket_;
    std::uint32_t base_buffer_size_;
    std::uint32_t largest_message_;
    std::unique_ptr<char[]> receive_buffer_;
    std::uint32_t receive_buffer_size_;
    // The bytes read but not yet handed out: [data_begin_, data_end_) of the receive buffer.
    std::uint32_t data_begin_ = 0;
    std::uint32_t data_end_ = 0;
    std::uint64_t received_bytes_ = 0;
    // The batch being written: its length fields, and every header and non-empty payload in
    // wire order, of which [next_output_, end) is unwritten.
    std::vector<std::uint32_t> length_fields_;
    std::vector<boost::asio::const_buffer> output_;
    std::size_t next_output_ = 0;
    read_handler_t read_handler_;
    write_handler_t write_handler_;
    receive_budget_t::share_t budget_share_;
    bool budgeted_;
    // Set while a handler runs: a receive started inside it leaves the next message to the
    // delivery under way.
    bool delivering_ = false;
};

}  // namespace tn::io
