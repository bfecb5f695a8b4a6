#include "vl/dns/client/tcp_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace vl::dns::client {

namespace {

boost::system::error_code timed_out() { return {ETIMEDOUT, boost::system::system_category()}; }

}  // namespace

std::shared_ptr<tcp_socket_t> tcp_socket_t::make(boost::asio::io_context& io,
                                                 const boost::asio::ip::tcp::endpoint& server,
                                                 const options_t& options) {
    return std::make_shared<tcp_socket_t>(io, server, options);
}

tcp_socket_t::tcp_socket_t(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
                           const options_t& options)
    : io_(io), options_(options), socket_(io), server_(server) {}

template <typename F>
auto tcp_socket_t::guarded(F f) {
    return [self = shared_from_this(), generation = generation_, f = std::move(f)](
               const boost::system::error_code& error, auto&&...) {
        if (self->generation_ == generation) {
            f(error);
        }
    };
}

std::shared_ptr<timer_t> tcp_socket_t::start_timer(std::uint64_t seconds) {
    std::weak_ptr<tcp_socket_t> weak = shared_from_this();
    return timer_t::start(io_, seconds, [weak, generation = generation_] {
        const auto self = weak.lock();
        if (self && self->generation_ == generation) {
            self->fail(timed_out());
        }
    });
}

void tcp_socket_t::async_query(const std::shared_ptr<query_t>& query, handler_t handler) {
    while (pending_.count(query->request.id) != 0) {
        query->redraw_id();
    }
    try {
        query->tcp_request_append_to(send_queue_);
    } catch (const boost::system::system_error& error) {
        boost::asio::post(io_, [handler = std::move(handler), query, code = error.code()] { handler(query, code); });
        return;
    }
    pending_.emplace(query->request.id, pending_t{query, std::move(handler)});
    drive();
}

void tcp_socket_t::drive() {
    if (connecting_) {
        return;
    }
    if (socket_.is_open()) {
        write();
        wait();
        return;
    }
    connect();
}

void tcp_socket_t::connect() {
    ++generation_;
    ++connections_made_;
    connecting_ = true;
    connect_timer_ = start_timer(options_.tcp_connect_wait);
    auto on_connected = guarded([this](const boost::system::error_code& error) {
        connect_timer_->cancel();
        connecting_ = false;
        if (error) {
            fail(error);
            return;
        }
        write();
        wait();
    });
    boost::system::error_code error;
    socket_.open(server_.protocol(), error);
    if (error) {
        boost::asio::post(io_, [on_connected, error] { on_connected(error); });
        return;
    }
    socket_.async_connect(server_, std::move(on_connected));
}

void tcp_socket_t::write() {
    if (writing_ || send_queue_.empty()) {
        return;
    }
    write_buffer_ = std::move(send_queue_);
    send_queue_.clear();
    writing_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(write_buffer_),
                             guarded([this](const boost::system::error_code& error) {
                                 writing_ = false;
                                 write_buffer_.clear();
                                 if (error) {
                                     fail(error);
                                     return;
                                 }
                                 write();
                             }));
}

void tcp_socket_t::wait() {
    if (idle_timer_) {
        idle_timer_->cancel();
        idle_timer_.reset();
    }
    if (pending_.empty()) {
        idle_timer_ = start_timer(options_.tcp_idle_lifetime);
    }
    if (!reading_) {
        read_length();
    } else if (!pending_.empty() && !reply_timer_) {
        // The read armed while idle now waits for this question's reply.
        reply_timer_ = start_timer(options_.tcp_reply_wait);
    }
}

void tcp_socket_t::read_length() {
    reading_ = true;
    if (!pending_.empty()) {
        reply_timer_ = start_timer(options_.tcp_reply_wait);
    }
    boost::asio::async_read(socket_, boost::asio::buffer(length_),
                            guarded([this](const boost::system::error_code& error) {
                                if (reply_timer_) {
                                    reply_timer_->cancel();
                                    reply_timer_.reset();
                                }
                                reading_ = false;
                                if (error) {
                                    fail(error);  // with nothing pending: the server closed an idle connection
                                    return;
                                }
                                const std::size_t length = std::size_t{length_[0]} << 8 | length_[1];
                                if (length < 2) {
                                    fail(make_error_code(rcode_t::format_error));
                                    return;
                                }
                                read_body(length);
                            }));
}

void tcp_socket_t::read_body(std::size_t length) {
    reading_ = true;
    reply_timer_ = start_timer(options_.tcp_reply_wait);
    receive_buffer_.resize(length);
    boost::asio::async_read(socket_, boost::asio::buffer(receive_buffer_),
                            guarded([this](const boost::system::error_code& error) {
                                reply_timer_->cancel();
                                reply_timer_.reset();
                                reading_ = false;
                                if (error) {
                                    fail(error);
                                    return;
                                }
                                on_reply();
                            }));
}

void tcp_socket_t::on_reply() {
    const std::uint16_t id = static_cast<std::uint16_t>(receive_buffer_[0] << 8 | receive_buffer_[1]);
    const auto entry = pending_.find(id);
    if (entry == pending_.end()) {
        fail(make_error_code(rcode_t::format_error));
        return;
    }
    message_t reply;
    const auto outcome = decode_message(receive_buffer_, reply);
    // A reply to another question under a pending id is as wrong as an unknown id.
    if (!outcome && !entry->second.query->asks_same_question(reply)) {
        fail(make_error_code(rcode_t::format_error));
        return;
    }
    auto answered = std::move(entry->second);
    pending_.erase(entry);
    if (outcome) {
        fail(outcome);
        answered.handler(answered.query, outcome);
        return;
    }
    answered.query->response = std::move(reply);
    wait();
    answered.handler(answered.query, outcome);
}

void tcp_socket_t::stop_timers() {
    for (auto* timer : {&connect_timer_, &idle_timer_, &reply_timer_}) {
        if (*timer) {
            (*timer)->cancel();
            timer->reset();
        }
    }
}

void tcp_socket_t::shut() {
    ++generation_;
    connecting_ = false;
    reading_ = false;
    writing_ = false;
    send_queue_.clear();
    stop_timers();
    if (socket_.is_open()) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        boost::system::error_code error;
        socket_.close(error);
        if (error) {
            throw boost::system::system_error(error, "close");
        }
    }
}

void tcp_socket_t::fail(const boost::system::error_code& error) {
    shut();
    auto failed = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : failed) {
        entry.handler(entry.query, error);
    }
}

void tcp_socket_t::close() {
    shut();
    auto failed = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : failed) {
        boost::asio::post(
            io_, [entry = std::move(entry)] { entry.handler(entry.query, boost::asio::error::operation_aborted); });
    }
}

}  // namespace vl::dns::client
