#include "vl/ssh/io/buffered_io.hpp"

#include "vl/ssh/log.hpp"
#include "vl/ssh/util/hex.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace vl::ssh::io {

namespace {

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::io, level, "IO: ", parts...);
}

}  // namespace

buffered_io_t::buffered_io_t(boost::asio::io_context& io, std::unique_ptr<socket_t> socket, std::size_t buffer_size)
    : io_(io), socket_(std::move(socket)), buffer_(new char[buffer_size]), buffer_size_(buffer_size), linger_(io) {
    log(log_level_t::trace, "input buffer size: ", buffer_size);
}

void buffered_io_t::receive(std::size_t n, bool peek) {
    log(log_level_t::information, peek ? "peek " : "receive ", n, " bytes");
    state_ = receiving;
    count_ = n;
    peek_ = peek;
    if (buffered() >= n) {
        log(log_level_t::trace, "have enough buffered data");
        boost::asio::post(io_, [self = shared_from_this()] {
            if (self->state_ != stopped) {
                self->deliver_bytes();
            }
        });
        return;
    }
    read_next();
}

void buffered_io_t::receive_until(std::size_t limit, std::string delimiter) {
    log(log_level_t::information, "reading up to ", limit, " bytes until delimeter ", util::to_upper_hex(delimiter));
    state_ = receiving_until;
    count_ = limit;
    delimiter_ = std::move(delimiter);
    if (auto line = search_line(read_pos_)) {
        log(log_level_t::trace, "have enough buffered data");
        boost::asio::post(io_, [self = shared_from_this(), line = *line] {
            if (self->state_ != stopped) {
                self->deliver_line(line);
            }
        });
        return;
    }
    read_next();
}

std::optional<buffered_io_t::line_t> buffered_io_t::search_line(std::size_t from) const {
    const std::size_t window_end = std::min(write_pos_, read_pos_ + count_);
    const char* begin = buffer_.get() + std::min(from, window_end);
    const char* end = buffer_.get() + window_end;
    const char* match = std::search(begin, end, delimiter_.begin(), delimiter_.end());
    if (match != end || delimiter_.empty()) {
        return line_t{true, static_cast<std::size_t>(match - buffer_.get()) + delimiter_.size() - read_pos_};
    }
    if (buffered() >= count_) {
        return line_t{false, count_};
    }
    return std::nullopt;
}

void buffered_io_t::deliver_line(line_t line) {
    const char* data = buffer_.get() + read_pos_;
    state_ = idle;
    read_pos_ += line.size;
    delegate_->received_until(line.found, boost::asio::const_buffer(data, line.size));
}

void buffered_io_t::deliver_bytes() {
    const char* data = buffer_.get() + read_pos_;
    if (!peek_) {
        read_pos_ += count_;
    }
    state_ = idle;
    delegate_->received(boost::asio::const_buffer(data, count_));
}

void buffered_io_t::read_next() {
    // The rest of a packet moves to the front when less than half the buffer is left behind
    // it, so that reads stay large; it is never more than one request.
    const bool short_of_room = buffer_size_ - write_pos_ < buffer_size_ / 2 || buffer_size_ <= read_pos_ + count_;
    if (short_of_room && read_pos_ > 0) {
        const std::size_t distance = read_pos_;
        std::memmove(buffer_.get(), buffer_.get() + read_pos_, buffered());
        write_pos_ -= distance;
        read_pos_ = 0;
        log(log_level_t::trace, "moved buffered data by ", distance, " bytes");
    }
    const std::size_t space = buffer_size_ - write_pos_;
    log(log_level_t::information, "reading up to ", space, " bytes from socket");
    socket_->async_read_some(buffer_.get() + write_pos_, space,
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                                 self->on_read(error, size);
                             });
}

void buffered_io_t::on_read(const boost::system::error_code& error, std::size_t size) {
    if (state_ == stopped) {
        return;
    }
    if (error) {
        log(log_level_t::errors, "read failed: ", error.message());
        state_ = stopped;
        delegate_->failed(error);
        return;
    }
    log(log_level_t::information, "read ", size, " bytes from socket");
    const std::size_t previous_end = write_pos_;
    write_pos_ += size;
    if (state_ == receiving_until) {
        const std::size_t overlap = std::min(delimiter_.size(), previous_end);
        if (auto line = search_line(std::max(previous_end - overlap, read_pos_))) {
            deliver_line(*line);
            return;
        }
    } else if (state_ == receiving && buffered() >= count_) {
        deliver_bytes();
        return;
    }
    read_next();
}

void buffered_io_t::send(std::string_view data) {
    log(log_level_t::information, "appending ", data.size(), " bytes to the output buffer");
    if (!data.empty()) {
        std::memcpy(extend_output(data.size()), data.data(), data.size());
    }
}

char* buffered_io_t::extend_output(std::size_t size) {
    const std::size_t at = output_.size();
    output_.resize(at + size, boost::container::default_init);
    schedule_write();
    return output_.data() + at;
}

void buffered_io_t::schedule_write() {
    // What is appended until the loop turns goes out in the same write.
    if (write_in_flight_ || write_scheduled_) {
        return;
    }
    write_scheduled_ = true;
    boost::asio::post(io_, [self = shared_from_this()] {
        self->write_scheduled_ = false;
        if (!self->write_in_flight_ && !self->output_.empty()) {
            self->start_write();
        }
    });
}

void buffered_io_t::start_write() {
    writing_.swap(output_);
    output_.clear();
    written_ = 0;
    write_in_flight_ = true;
    write_rest();
}

void buffered_io_t::write_rest() {
    log(log_level_t::information, "writing up to ", writing_.size() - written_, " bytes to socket");
    socket_->async_write({boost::asio::const_buffer(writing_.data() + written_, writing_.size() - written_)},
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                             self->on_write(error, size);
                         });
}

void buffered_io_t::on_write(const boost::system::error_code& error, std::size_t size) {
    if (error) {
        log(log_level_t::errors, "write failed: ", error.message());
        write_in_flight_ = false;
        writing_.clear();
        output_.clear();
        written_ = 0;
        release_spare_output();
        if (state_ != stopped) {
            state_ = stopped;
            delegate_->failed(error);
        }
        close_socket();
        return;
    }
    log(log_level_t::information, "wrote ", size, " bytes to socket");
    written_ += size;
    if (written_ < writing_.size()) {
        write_rest();
        return;
    }
    write_in_flight_ = false;
    writing_.clear();
    if (!output_.empty()) {
        start_write();
    } else if (state_ != stopped) {
        release_spare_output();
        delegate_->output_drained();
    } else {
        close_socket();
    }
}

void buffered_io_t::release_spare_output() {
    for (bytes_t* buffer : {&output_, &writing_}) {
        if (buffer->empty() && buffer->capacity() > retained_output_capacity) {
            bytes_t().swap(*buffer);
        }
    }
}

void buffered_io_t::stop() {
    if (state_ == stopped) {
        return;
    }
    log(log_level_t::information, "stopping");
    state_ = stopped;
    if (!write_in_flight_ && !output_.empty()) {
        start_write();
    }
    if (!write_in_flight_) {
        close_socket();
        return;
    }
    // The pending write holds this object alive; the timer does not.
    linger_.expires_after(linger_limit);
    linger_.async_wait([weak = weak_from_this()](const boost::system::error_code& cancelled) {
        const std::shared_ptr<buffered_io_t> self = weak.lock();
        if (cancelled || !self || !self->write_in_flight_) {
            return;
        }
        log(log_level_t::errors, "the peer took no output for ", linger_limit.count(), " s, dropping ",
            self->writing_.size() - self->written_ + self->output_.size(), " bytes");
        self->close_socket();
    });
}

void buffered_io_t::close_socket() {
    log(log_level_t::information, "closing the socket");
    linger_.cancel();
    socket_->close();
}

}  // namespace vl::ssh::io
