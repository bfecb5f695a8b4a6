#include "vl/dns/client/udp_socket.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>

namespace vl::dns::client {

namespace {

constexpr std::size_t receive_limit = 16384;

boost::system::error_code timed_out() { return {ETIMEDOUT, boost::system::system_category()}; }

}  // namespace

std::shared_ptr<udp_socket_t> udp_socket_t::make(boost::asio::io_context& io, const boost::asio::ip::udp& family,
                                                 const options_t& options) {
    return std::make_shared<udp_socket_t>(io, family, options);
}

udp_socket_t::udp_socket_t(boost::asio::io_context& io, const boost::asio::ip::udp& family, const options_t& options)
    : io_(io), options_(options), socket_(io), receive_buffer_(receive_limit) {
    boost::system::error_code error;
    socket_.open(family, error);
    if (error) {
        throw boost::system::system_error(error, "open");
    }
}

boost::asio::ip::udp::endpoint udp_socket_t::local_endpoint() const {
    boost::system::error_code ignored;
    return socket_.local_endpoint(ignored);
}

bool udp_socket_t::id_in_use(std::uint16_t id, const query_t* by) const {
    const auto pending = pending_.find(id);
    if (pending != pending_.end() && pending->second.query.get() != by) {
        return true;
    }
    for (const auto& queued : send_queue_) {
        if (queued.query->request.id == id && queued.query.get() != by) {
            return true;
        }
    }
    return false;
}

void udp_socket_t::async_query(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query,
                               unsigned long resends, handler_t handler) {
    if (resends == 0) {
        while (id_in_use(query->request.id, query.get())) {
            query->redraw_id();
        }
        try {
            query->udp_request();
        } catch (const boost::system::system_error& error) {
            boost::asio::post(io_,
                              [handler = std::move(handler), query, code = error.code()] { handler(query, code); });
            return;
        }
    }
    const bool idle = send_queue_.empty();
    send_queue_.push_back(
        {server, query,
         [self = shared_from_this(), server, query, resends, handler = std::move(handler)](
             const boost::system::error_code& error) { self->on_sent(error, server, query, resends, handler); }});
    if (idle) {
        send_front();
    }
}

void udp_socket_t::send_front() {
    auto& front = send_queue_.front();
    socket_.async_send_to(boost::asio::buffer(front.query->udp_request()), front.server,
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              auto sent = std::move(self->send_queue_.front());
                              self->send_queue_.pop_front();
                              if (!self->send_queue_.empty()) {
                                  self->send_front();
                              }
                              sent.on_sent(error);
                          });
}

void udp_socket_t::on_sent(const boost::system::error_code& error, const boost::asio::ip::udp::endpoint& server,
                           const std::shared_ptr<query_t>& query, unsigned long resends, const handler_t& handler) {
    if (error) {
        handler(query, error);
        return;
    }
    const std::uint16_t id = query->request.id;
    const std::uint64_t attempt = ++attempts_;
    std::weak_ptr<udp_socket_t> weak = shared_from_this();
    auto timer = timer_t::start(io_, options_.udp_reply_wait, [weak, id, attempt] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto entry = self->pending_.find(id);
        if (entry == self->pending_.end() || entry->second.attempt != attempt) {
            return;
        }
        auto on_reply = std::move(entry->second.on_reply);
        self->pending_.erase(entry);
        on_reply(timed_out());
    });
    auto on_reply = [self = shared_from_this(), timer, server, query, resends,
                     handler](const boost::system::error_code& outcome) {
        timer->cancel();
        if (outcome == timed_out() && resends < self->options_.resend_limit) {
            self->async_query(server, query, resends + 1, handler);
            return;
        }
        handler(query, outcome);
    };
    pending_.insert_or_assign(id, pending_t{server, query, attempt, std::move(on_reply)});
    receive();
}

void udp_socket_t::receive() {
    if (receiving_ || pending_.empty()) {
        return;
    }
    receiving_ = true;
    std::weak_ptr<udp_socket_t> weak = shared_from_this();
    socket_.async_receive_from(boost::asio::buffer(receive_buffer_), sender_,
                               [weak](const boost::system::error_code& error, std::size_t size) {
                                   if (const auto self = weak.lock()) {
                                       self->on_received(error, size);
                                   }
                               });
}

void udp_socket_t::fail_pending(const boost::system::error_code& error) {
    auto failed = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : failed) {
        entry.on_reply(error);
    }
}

void udp_socket_t::on_received(const boost::system::error_code& error, std::size_t size) {
    receiving_ = false;
    if (error) {
        fail_pending(error);
        return;
    }
    if (size < 2) {
        receive();
        return;
    }
    const std::uint16_t id = static_cast<std::uint16_t>(receive_buffer_[0] << 8 | receive_buffer_[1]);
    const auto entry = pending_.find(id);
    if (entry == pending_.end() || entry->second.server != sender_) {
        receive();
        return;
    }
    const bytes_t bytes(receive_buffer_.begin(), receive_buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    message_t reply;
    const auto outcome = decode_message(bytes, reply);
    if (!outcome && !entry->second.query->asks_same_question(reply)) {
        receive();
        return;
    }
    auto answered = std::move(entry->second);
    pending_.erase(entry);
    receive();
    if (!outcome) {
        answered.query->response = std::move(reply);
    }
    answered.on_reply(outcome);
}

void udp_socket_t::close() {
    boost::system::error_code error;
    socket_.close(error);
    if (error) {
        throw boost::system::system_error(error, "close");
    }
}

}  // namespace vl::dns::client
