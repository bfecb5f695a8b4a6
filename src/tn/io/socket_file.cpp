/*
 * Decides from the file on disk, not from its path alone, whether a socket file may be unlinked. A
 * probing connection shows whether an existing one is abandoned. The owner object records device
 * and inode, so it has to be built once the file exists, and later unlinks the path only if it
 * still leads to that file.
 */
#include "tn/io/socket_file.hpp"

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tn::io {

namespace {

// Abstract socket names (leading NUL) have no file.
bool names_a_file(const std::string& path) { return !path.empty() && path.front() != '\0'; }

bool nobody_listens_on(const boost::asio::local::stream_protocol::endpoint& endpoint) {
    boost::asio::io_context context;
    boost::asio::local::stream_protocol::socket probe(context);
    boost::system::error_code error;
    probe.open(boost::asio::local::stream_protocol(), error);
    if (error) {
        return false;
    }
    // A non-blocking connect never waits on a listener with a full backlog; that listener
    // answers with EAGAIN and counts as alive.
    probe.non_blocking(true, error);
    if (error) {
        return false;
    }
    probe.connect(endpoint, error);
    // Only a refusal counts as proof that no listener is there; success or any other error, such
    // as missing permission, keeps the file.
    return error == boost::asio::error::connection_refused;
}

}  // namespace

void remove_stale_socket_file(const boost::asio::local::stream_protocol::endpoint& endpoint) {
    const std::string path = endpoint.path();
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a socket is left alone too.
    if (!names_a_file(path) || ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    if (nobody_listens_on(endpoint)) {
        ::unlink(path.c_str());
    }
}

socket_file_t::socket_file_t(std::string path) {
    struct stat status {};
    // For anything but a socket `path_` stays empty, and the object removes nothing.
    if (names_a_file(path) && ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        path_ = std::move(path);
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
}

socket_file_t::socket_file_t(socket_file_t&& other) noexcept
    : path_(std::exchange(other.path_, {})), device_(other.device_), inode_(other.inode_) {}

socket_file_t& socket_file_t::operator=(socket_file_t&& other) noexcept {
    // The file owned so far is removed before its record is overwritten; without this check,
    // assigning an object to itself would unlink its own file.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

socket_file_t::~socket_file_t() { remove(); }

void socket_file_t::remove() {
    struct stat status {};
    if (!path_.empty() && ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

}  // namespace tn::io
