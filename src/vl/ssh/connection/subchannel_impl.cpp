#include "vl/ssh/connection/subchannel_impl.hpp"

#include "vl/ssh/error.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vl::ssh::connection {

subchannel_impl_t::subchannel_impl_t(delegate_t& delegate, boost::asio::io_context& io)
    : delegate_(delegate), io_(io) {}

void subchannel_impl_t::post(handler_t handler, const boost::system::error_code& error, std::size_t bytes) {
    boost::asio::post(io_, [handler = std::move(handler), error, bytes] { handler(error, bytes); });
}

std::size_t subchannel_impl_t::take_buffered(boost::asio::mutable_buffer buffer) {
    const std::size_t n = std::min(received_.size() - received_start_, buffer.size());
    std::memcpy(buffer.data(), received_.data() + received_start_, n);
    received_start_ += n;
    if (received_start_ == received_.size()) {
        received_.clear();
        received_start_ = 0;
    }
    return n;
}

void subchannel_impl_t::deliver(boost::asio::const_buffer bytes) {
    // An empty data message carries nothing: a waiting read goes on waiting rather than
    // completing with 0 bytes, which a composed read would take for the end of its data.
    if (read_end_ || bytes.size() == 0) {
        return;
    }
    if (!read_waiting_) {
        if (received_start_ != 0 && received_start_ >= received_.size() / 2) {
            received_.erase(0, received_start_);
            received_start_ = 0;
        }
        received_.append(static_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    const std::size_t n = std::min(bytes.size(), read_buffer_.size());
    std::memcpy(read_buffer_.data(), bytes.data(), n);
    received_.append(static_cast<const char*>(bytes.data()) + n, bytes.size() - n);
    delegate_.consumed(static_cast<std::uint32_t>(n));
    read_waiting_ = false;
    handler_t handler = std::move(read_handler_);
    read_handler_ = nullptr;
    handler({}, n);
}

void subchannel_impl_t::async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) {
    if (received_.size() > received_start_) {
        const std::size_t n = take_buffered(buffer);
        delegate_.consumed(static_cast<std::uint32_t>(n));
        post(std::move(handler), {}, n);
        return;
    }
    if (read_end_) {
        post(std::move(handler), read_end_, 0);
        return;
    }
    read_waiting_ = true;
    read_buffer_ = buffer;
    read_handler_ = std::move(handler);
}

void subchannel_impl_t::async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) {
    if (write_end_) {
        post(std::move(handler), write_end_, 0);
        return;
    }
    // A write of nothing completes at once; it would otherwise wait like one against a
    // closed window.
    if (boost::asio::buffer_size(buffers) == 0) {
        post(std::move(handler), {}, 0);
        return;
    }
    const std::size_t taken = delegate_.write(buffers);
    if (taken != 0) {
        post(std::move(handler), {}, taken);
        return;
    }
    write_waiting_ = true;
    write_buffers_ = std::move(buffers);
    write_handler_ = std::move(handler);
}

void subchannel_impl_t::resume_write() {
    if (!write_waiting_) {
        return;
    }
    write_waiting_ = false;
    std::vector<boost::asio::const_buffer> buffers = std::move(write_buffers_);
    handler_t handler = std::move(write_handler_);
    write_buffers_.clear();
    write_handler_ = nullptr;
    async_write_some(std::move(buffers), std::move(handler));
}

void subchannel_impl_t::end_of_data() {
    if (read_end_) {
        read_end_ = make_error_code(error_t::protocol_error);
        return;
    }
    read_end_ = make_error_code(error_t::end_of_channel_data);
    if (read_waiting_) {
        read_waiting_ = false;
        handler_t handler = std::move(read_handler_);
        read_handler_ = nullptr;
        handler(read_end_, 0);
    }
}

void subchannel_impl_t::finish(const boost::system::error_code& error) {
    read_end_ = error;
    write_end_ = error;
    handler_t read_handler;
    handler_t write_handler;
    if (read_waiting_) {
        read_waiting_ = false;
        read_handler = std::move(read_handler_);
        read_handler_ = nullptr;
    }
    if (write_waiting_) {
        write_waiting_ = false;
        write_handler = std::move(write_handler_);
        write_handler_ = nullptr;
        write_buffers_.clear();
    }
    if (read_handler) {
        read_handler(error, 0);
    }
    if (write_handler) {
        write_handler(error, 0);
    }
}

}  // namespace vl::ssh::connection
