#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace vl::ssh::io {

// The byte stream under an SSH connection.
class socket_t {
public:
    using handler_t = std::function<void(const boost::system::error_code&, std::size_t)>;

    virtual ~socket_t() = default;

    // One read of at most size bytes into data.
    virtual void async_read_some(void* data, std::size_t size, handler_t handler) = 0;

    // One gather write; completes with the number of bytes taken, which may be fewer than
    // the total. Writing the rest is the caller's business.
    virtual void async_write(std::vector<boost::asio::const_buffer> buffers, handler_t handler) = 0;

    virtual void close() = 0;
};

}  // namespace vl::ssh::io
