#include "vl/ssh/io/socket_impl.hpp"

#include <boost/system/system_error.hpp>

namespace vl::ssh::io {

socket_impl_t::socket_impl_t(boost::asio::ip::tcp::socket socket)
    : socket_(std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket))) {
    // SSH sends many small packets in turn (identification, KEXINIT, replies); without this
    // each one waits for the peer's delayed acknowledgement of the one before.
    boost::system::error_code ignored;
    socket_->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

socket_impl_t::~socket_impl_t() {
    boost::system::error_code ignored;
    socket_->close(ignored);
}

void socket_impl_t::async_read_some(void* data, std::size_t size, handler_t handler) {
    socket_->async_read_some(boost::asio::buffer(data, size), std::move(handler));
}

void socket_impl_t::async_write(std::vector<boost::asio::const_buffer> buffers, handler_t handler) {
    // The operation keeps its own copy of the buffer list.
    socket_->async_write_some(buffers, std::move(handler));
}

void socket_impl_t::close() {
    if (!socket_->is_open()) {
        return;
    }
    boost::system::error_code error;
    socket_->close(error);
    if (error) {
        throw boost::system::system_error(error, "close");
    }
}

}  // namespace vl::ssh::io
