#pragma once

#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tn::io {

// Byte order of the 4-byte length field in front of every message. The suite's peers
// speak little-endian.
enum class endianness_t { little = 0, big = 1 };

// A message stream over a byte stream: each message is its length as a 32-bit unsigned
// integer followed by the payload.
template <typename ByteStream, endianness_t Order = endianness_t::little>
class length_prefixed_message_stream_t final : public message_stream_t, private util::callback_wrapper_t {
public:
    static constexpr std::uint32_t max_message_size = 0x4000000;
    static constexpr std::uint32_t default_buffer_size = 4096;
    // While a message larger than the receive buffer arrives, the buffer grows at most
    // by this much (or doubles) once the bytes already read have filled it, so a length
    // field alone never makes the stream commit memory the peer has not sent.
    static constexpr std::uint32_t growth_step = 0x10000;

    explicit length_prefixed_message_stream_t(ByteStream socket,
                                              std::uint32_t initial_buffer_size = default_buffer_size)
        : socket_(std::move(socket)),
          receive_buffer_(std::make_unique<char[]>(std::max<std::uint32_t>(initial_buffer_size, header_size))),
          receive_buffer_size_(std::max<std::uint32_t>(initial_buffer_size, header_size)) {}

    length_prefixed_message_stream_t(length_prefixed_message_stream_t&&) = default;

    ~length_prefixed_message_stream_t() override { cancel(); }

    void receive(read_handler_t handler) override {
        read_handler_ = std::move(handler);
        boost::asio::async_read(socket_, boost::asio::buffer(receive_buffer_.get(), header_size),
                                wrap([this](const boost::system::error_code& error, std::size_t) {
                                    on_header(error);
                                }));
    }

    void send(std::list<boost::asio::const_buffer> messages, write_handler_t handler) override {
        write_handler_ = std::move(handler);
        length_fields_.reserve(messages.size());
        for (const auto& message : messages) {
            length_fields_.push_back(to_wire(static_cast<std::uint32_t>(message.size())));
        }
        auto length_field = length_fields_.cbegin();
        for (auto message = messages.begin(); message != messages.end(); ++message, ++length_field) {
            messages.insert(message, boost::asio::buffer(&*length_field, header_size));
        }
        boost::asio::async_write(socket_, messages,
                                 wrap([this](const boost::system::error_code& error, std::size_t) {
                                     length_fields_.clear();
                                     std::exchange(write_handler_, nullptr)(error ? to_exception(error) : nullptr);
                                 }));
    }

    boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }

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

    static std::exception_ptr to_exception(const boost::system::error_code& error) {
        return std::make_exception_ptr(boost::system::system_error(error));
    }

    void on_header(const boost::system::error_code& error) {
        if (error) {
            return fail_receive(to_exception(error));
        }
        std::uint32_t length = 0;
        std::memcpy(&length, receive_buffer_.get(), header_size);
        length = from_wire(length);
        if (length > max_message_size) {
            return fail_receive(std::make_exception_ptr(
                std::runtime_error("Received message size is too big: " + std::to_string(length))));
        }
        read_payload(length, 0);
    }

    // Reads the rest of a message of `length` bytes of which `received` have arrived.
    void read_payload(std::uint32_t length, std::uint32_t received) {
        if (received == receive_buffer_size_) {
            grow_receive_buffer(length, received);
        }
        const std::uint32_t target = std::min(length, receive_buffer_size_);
        boost::asio::async_read(socket_, boost::asio::buffer(receive_buffer_.get() + received, target - received),
                                wrap([this, length, target](const boost::system::error_code& error, std::size_t) {
                                    on_payload(error, length, target);
                                }));
    }

    void on_payload(const boost::system::error_code& error, std::uint32_t length, std::uint32_t received) {
        if (error) {
            return fail_receive(to_exception(error));
        }
        if (received < length) {
            return read_payload(length, received);
        }
        std::exchange(read_handler_, nullptr)(nullptr, boost::asio::const_buffer(receive_buffer_.get(), length));
    }

    void grow_receive_buffer(std::uint32_t length, std::uint32_t received) {
        const std::uint32_t size =
            std::min(length, std::max(receive_buffer_size_ * 2, receive_buffer_size_ + growth_step));
        auto buffer = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(buffer.get(), receive_buffer_.get(), received);
        receive_buffer_ = std::move(buffer);
        receive_buffer_size_ = size;
    }

    // The handler may destroy the stream: nothing touches `this` after the call.
    void fail_receive(std::exception_ptr error) {
        std::exchange(read_handler_, nullptr)(std::move(error), boost::asio::const_buffer());
    }

    ByteStream socket_;
    std::unique_ptr<char[]> receive_buffer_;
    std::uint32_t receive_buffer_size_;
    std::vector<std::uint32_t> length_fields_;
    read_handler_t read_handler_;
    write_handler_t write_handler_;
};

}  // namespace tn::io
