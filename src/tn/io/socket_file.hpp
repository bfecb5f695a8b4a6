#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <string>

namespace tn::io {

// Removes the file `endpoint` names when it is a Unix socket that nobody accepts
// connections on, left behind by a listener that is gone. Anything else is left alone.
void remove_stale_socket_file(const boost::asio::local::stream_protocol::endpoint& endpoint);

// The socket file a listener has bound. The destructor removes it, unless the path has
// meanwhile been given to another file.
class socket_file_t {
public:
    socket_file_t() = default;
    // Records which file `path` names now.
    explicit socket_file_t(std::string path);
    socket_file_t(socket_file_t&& other) noexcept;
    socket_file_t& operator=(socket_file_t&& other) noexcept;
    ~socket_file_t();

private:
    void remove();

    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace tn::io
