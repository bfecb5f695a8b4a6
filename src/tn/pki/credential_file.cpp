/*
 * Reads a small file into memory in one pass: open, check the size reported for the open
 * descriptor against the limit, then read exactly that many bytes. The size is taken from the
 * descriptor and not the path, so check and read concern the same file. A scoped holder closes the
 * descriptor on return and on throw.
 */
#include "tn/pki/credential_file.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace tn::pki {

namespace {

class file_descriptor_t {
public:
    explicit file_descriptor_t(int fd) : fd_(fd) {}
    file_descriptor_t(const file_descriptor_t&) = delete;
    file_descriptor_t& operator=(const file_descriptor_t&) = delete;
    ~file_descriptor_t() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throw_file_error(const char* operation, const std::string& path, int error) {
    throw boost::filesystem::filesystem_error(operation, boost::filesystem::path(path),
                                              boost::system::error_code(error, boost::system::system_category()));
}

[[noreturn]] void throw_refused(const char* reason, const std::string& path) {
    std::ostringstream text;
    text << reason << boost::filesystem::path(path);
    throw std::runtime_error(text.str());
}

// A signal can interrupt the open, so EINTR is retried and other errors throw. The result is a
// valid descriptor for the caller to close.
int open_for_reading(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_file_error("open", path, errno);
    }
    return fd;
}

}  // namespace

std::vector<char> read_credential_file(const std::string& path) {
    const file_descriptor_t file(open_for_reading(path));
    // posix_fadvise returns its error number and does not set errno.
    if (const int error = ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_RANDOM); error != 0) {
        throw_file_error("open", path, error);
    }

    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw_file_error("size", path, errno);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > credential_file_limit) {
        throw_refused("File is too large: ", path);
    }

    std::vector<char> content(size);
    std::size_t done = 0;
    // One read may return less than asked: with 10 bytes wanted and 4 read, the next asks for 6 at
    // offset 4.
    while (done < size) {
        const ssize_t count = ::read(file.get(), content.data() + done, size - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_file_error("read", path, errno);
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // The end came before the size seen by fstat, so the file shrank meanwhile.
    if (done < size) {
        throw_refused("File was changed: ", path);
    }
    return content;
}

}  // namespace tn::pki
