#pragma once

#include "vl/ssh/io/socket.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vl::ssh::io {

// A connected TCP socket of the event library.
class socket_impl_t : public socket_t {
public:
    explicit socket_impl_t(boost::asio::ip::tcp::socket socket);
    ~socket_impl_t() override;

    void async_read_some(void* data, std::size_t size, handler_t handler) override;
    void async_write(std::vector<boost::asio::const_buffer> buffers, handler_t handler) override;
    // Throws boost::system::system_error ("close") when closing fails.
    void close() override;

private:
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace vl::ssh::io
