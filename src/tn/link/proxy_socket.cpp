/*
 * Completes reads and writes through posted handlers, each kept in its member until it runs, so
 * that destruction can still abort it.
 */
#include "tn/link/proxy_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace tn::link {

link_t::proxy_socket_t::proxy_socket_t(std::unique_ptr<vl::ssh::connection::channel_t> channel)
    : channel_(std::move(channel)) {}

link_t::proxy_socket_t::proxy_socket_t(proxy_socket_t&& other) noexcept
    : token_(std::move(other.token_)),
      channel_(std::move(other.channel_)),
      read_handler_(std::exchange(other.read_handler_, nullptr)),
      write_handler_(std::exchange(other.write_handler_, nullptr)) {}

link_t::proxy_socket_t::~proxy_socket_t() {
    // Cancelled first, so closing the channel cannot reach the members through a wrapped
    // completion. The aborts below therefore go out without the token.
    token_.cancel();
    if (!channel_) {
        return;
    }
    // Copied while the channel still exists.
    const executor_type executor = channel_->get_executor();
    channel_.reset();
    for (handler_t* pending : {&read_handler_, &write_handler_}) {
        if (*pending) {
            boost::asio::post(executor, [handler = std::exchange(*pending, nullptr)] {
                handler(boost::asio::error::operation_aborted, 0);
            });
        }
    }
}

void link_t::proxy_socket_t::complete(handler_t& pending, const boost::system::error_code& error, std::size_t bytes) {
    boost::asio::post(channel_->get_executor(), token_.wrap([&pending, error, bytes] {
        // Emptied before the call, so the handler can start the next operation in the same slot.
        const handler_t handler = std::exchange(pending, nullptr);
        handler(error, bytes);
    }));
}

}  // namespace tn::link
