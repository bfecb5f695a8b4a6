#pragma once

#include "tn/link/link.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "vl/ssh/connection/channel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace tn::link {

// One SSH channel's main data stream as the byte stream that the message framing reads and
// writes. Completions always run in a turn of their own: a channel that ends with its
// connection completes its waiting read on the connection's failure path, and the link must
// learn of the failure from the connection first. A read the channel serves from what it holds
// already is posted by the channel and completes from there; every other completion is posted
// here. Destroying the socket posts the pending completions with ECANCELED and closes the
// channel.
class link_t::proxy_socket_t {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using handler_t = vl::ssh::connection::subchannel_t::handler_t;

    explicit proxy_socket_t(std::unique_ptr<vl::ssh::connection::channel_t> channel);
    // Only before the first operation: the channel holds completions bound to this object.
    proxy_socket_t(proxy_socket_t&& other) noexcept;
    proxy_socket_t& operator=(proxy_socket_t&&) = delete;
    ~proxy_socket_t();

    executor_type get_executor() { return channel_->get_executor(); }

    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        read_handler_ = vl::ssh::connection::subchannel_t::make_handler(std::forward<Handler>(handler));
        const bool posted_by_channel = channel_->read_at_hand();
        channel_->async_read_some(
            buffers, token_.wrap([this, posted_by_channel](const boost::system::error_code& error, std::size_t bytes) {
                if (posted_by_channel) {
                    std::exchange(read_handler_, nullptr)(error, bytes);
                } else {
                    complete(read_handler_, error, bytes);
                }
            }));
    }

    template <typename ConstBuffers, typename Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        write_handler_ = vl::ssh::connection::subchannel_t::make_handler(std::forward<Handler>(handler));
        channel_->async_write_some(buffers,
                                   token_.wrap([this](const boost::system::error_code& error, std::size_t bytes) {
                                       complete(write_handler_, error, bytes);
                                   }));
    }

private:
    void complete(handler_t& pending, const boost::system::error_code& error, std::size_t bytes);

    util::callback_wrapper_t token_;
    std::unique_ptr<vl::ssh::connection::channel_t> channel_;
    handler_t read_handler_;
    handler_t write_handler_;
};

}  // namespace tn::link
