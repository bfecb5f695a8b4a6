#include "vl/ssh/connection/channel_impl.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/exception.hpp"
#include "vl/ssh/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vl::ssh::connection {

namespace {

constexpr const char* context = "ssh-connection";

}  // namespace

channel_impl_t::channel_impl_t(boost::asio::io_context& io, delegate_t* delegate, std::string name,
                               const channel_params_t& local, const channel_params_t& remote)
    : io_(io),
      delegate_(delegate),
      local_window_(local.window_size()),
      local_max_packet_size_(local.max_packet_size()),
      remote_window_(remote.window_size()),
      remote_max_packet_size_(remote.max_packet_size()),
      initial_local_window_(local.window_size()),
      name_(std::move(name)),
      main_(*this, io) {
    log(log_level_t::errors, "opened (local_window=", local_window_, ", local_max_packet_size=", local_max_packet_size_,
        ", remote_window=", remote_window_, ", remote_max_packet_size=", remote_max_packet_size_, ")");
}

channel_impl_t::~channel_impl_t() {
    if (delegate_ != nullptr) {
        delegate_->close();
    }
}

void channel_impl_t::async_read_some(boost::asio::mutable_buffer buffer, handler_t handler) {
    main_.async_read_some(buffer, std::move(handler));
}

void channel_impl_t::async_write_some(std::vector<boost::asio::const_buffer> buffers, handler_t handler) {
    main_.async_write_some(std::move(buffers), std::move(handler));
}

void channel_impl_t::open_subchannel(std::uint32_t id) {
    if (extra_.count(id) != 0) {
        return;
    }
    auto entry = std::make_unique<subchannel_entry_t>(*this, id);
    if (finished_) {
        entry->stream.finish(finished_);
    }
    extra_.emplace(id, std::move(entry));
}

void channel_impl_t::close_subchannel(std::uint32_t id) { extra_.erase(id); }

subchannel_t& channel_impl_t::subchannel(std::uint32_t id) {
    if (id == 0) {
        return main_;
    }
    const auto found = extra_.find(id);
    if (found == extra_.end()) {
        throw std::out_of_range("subchannel " + std::to_string(id) + " is not open");
    }
    return found->second->stream;
}

void channel_impl_t::send_request(const std::string& type, const std::string& data, reply_handler_t handler) {
    if (delegate_ == nullptr) {
        if (handler) {
            boost::asio::post(io_, [handler = std::move(handler)] { handler(false); });
        }
        return;
    }
    const bool want_reply = static_cast<bool>(handler);
    delegate_->send_request(type, want_reply, data);
    if (want_reply) {
        reply_handlers_.push_back(std::move(handler));
    }
}

void channel_impl_t::consumed(std::uint32_t bytes) {
    consumed_ += bytes;
    if (consumed_ == 0 || consumed_ < initial_local_window_ / 2) {
        return;
    }
    local_window_ += consumed_;
    log(log_level_t::information, "local window size is ", local_window_);
    if (delegate_ != nullptr) {
        delegate_->send_window_adjust(consumed_);
    }
    consumed_ = 0;
}

std::size_t channel_impl_t::write(const std::vector<boost::asio::const_buffer>& buffers) {
    return write_typed(buffers, 0);
}

std::size_t channel_impl_t::write_typed(const std::vector<boost::asio::const_buffer>& buffers, std::uint32_t type) {
    const std::size_t total = std::min(boost::asio::buffer_size(buffers), max_write_burst);
    const std::vector<boost::asio::const_buffer>* from = &buffers;
    std::vector<boost::asio::const_buffer> rest;
    std::size_t taken = 0;
    // Messages of at most the peer's maximum packet, as long as its window and the output allow.
    while (taken < total && delegate_ != nullptr && remote_window_ != 0 && !delegate_->output_congested()) {
        const std::size_t length = std::min<std::size_t>({total - taken, remote_window_, remote_max_packet_size_});
        remote_window_ -= static_cast<std::uint32_t>(length);
        log(log_level_t::information, "remote window size is ", remote_window_);
        delegate_->send_data(*from, length, type);
        taken += length;
        if (taken == total) {
            break;
        }
        if (from == &buffers) {
            rest = buffers;
            from = &rest;
        }
        // The next message starts after the bytes sent.
        std::size_t skip = length;
        while (skip >= rest.front().size()) {
            skip -= rest.front().size();
            rest.erase(rest.begin());
        }
        rest.front() += skip;
    }
    return taken;
}

void channel_impl_t::data_received(std::uint32_t type, boost::asio::const_buffer data) {
    // Bytes beyond what was announced cannot be cut out of the middle of a stream without
    // corrupting it: the peer has broken the protocol.
    const std::uint32_t limit = std::min(local_window_, local_max_packet_size_);
    if (data.size() > limit) {
        log(log_level_t::errors, "local window size exceeded by ", data.size() - limit, " bytes");
        throw protocol_error("Channel data beyond the window or the maximum packet size", context);
    }
    const auto length = static_cast<std::uint32_t>(data.size());
    local_window_ -= length;
    log(log_level_t::information, "local window size is ", local_window_);
    if (type == 0) {
        main_.deliver(data);
        return;
    }
    const auto found = extra_.find(type);
    if (found != extra_.end()) {
        found->second->stream.deliver(data);
        return;
    }
    // Nobody reads this type: its bytes are given back at once, or the window would drain
    // and the channel stall.
    consumed(length);
}

void channel_impl_t::window_adjust_received(std::uint32_t add) {
    const std::uint64_t sum = std::uint64_t{remote_window_} + add;
    remote_window_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    log(log_level_t::information, "remote window size is ", remote_window_);
    resume_writes();
}

void channel_impl_t::resume_writes() {
    if (remote_window_ == 0) {
        return;
    }
    main_.resume_write();
    for (auto& [id, entry] : extra_) {
        if (remote_window_ == 0) {
            break;
        }
        entry->stream.resume_write();
    }
}

void channel_impl_t::eof_received() {
    main_.end_of_data();
    for (auto& [id, entry] : extra_) {
        entry->stream.end_of_data();
    }
}

void channel_impl_t::request_received(const std::string& type, bool want_reply, boost::asio::const_buffer data) {
    if (request_handler_ == nullptr) {
        if (want_reply && delegate_ != nullptr) {
            delegate_->send_reply(false);
        }
        return;
    }
    reply_handler_t reply;
    if (want_reply) {
        reply = token_.wrap([this](bool success) {
            if (delegate_ != nullptr) {
                delegate_->send_reply(success);
            }
        });
    }
    request_handler_->on_request(type, data, std::move(reply));
}

void channel_impl_t::reply_received(bool success) {
    if (reply_handlers_.empty()) {
        log(log_level_t::errors, "error: unexpected response to SSH_MSG_CHANNEL_REQUEST");
        throw protocol_error("Unexpected SSH_MSG_CHANNEL_REQUEST", context);
    }
    reply_handler_t handler = std::move(reply_handlers_.front());
    reply_handlers_.pop_front();
    handler(success);
}

void channel_impl_t::finish(const boost::system::error_code& error) {
    finished_ = error;
    log(log_level_t::trace, "finishing due to error: ", error.message());
    token_.cancel();
    delegate_ = nullptr;
    auto extra = std::move(extra_);
    extra_.clear();
    main_.finish(error);
    for (auto& [id, entry] : extra) {
        entry->stream.finish(error);
    }
    if (request_handler_ != nullptr) {
        request_handler_->on_closed(error);
    }
}

}  // namespace vl::ssh::connection
