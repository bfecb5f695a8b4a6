#include "echo_channel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

echo_channel_t::echo_channel_t(std::unique_ptr<vl::ssh::connection::channel_t> channel,
                               std::function<void(echo_channel_t*)> ended)
    : channel_(std::move(channel)), ended_(std::move(ended)) {
    read();
}

void echo_channel_t::read() {
    channel_->async_read_some(
        boost::asio::buffer(buffer_), callbacks_.wrap([this](const boost::system::error_code& error, std::size_t size) {
            if (error) {
                end();
                return;
            }
            boost::asio::async_write(*channel_, boost::asio::buffer(buffer_.data(), size),
                                     callbacks_.wrap([this](const boost::system::error_code& write_error, std::size_t) {
                                         if (write_error) {
                                             end();
                                             return;
                                         }
                                         read();
                                     }));
        }));
}

void echo_channel_t::end() {
    if (ending_) {
        return;
    }
    ending_ = true;
    // The channel may be running the completion that ended it.
    boost::asio::post(channel_->get_executor(), callbacks_.wrap([this] {
        auto ended = ended_;  // the call destroys this object and its members
        ended(this);
    }));
}
