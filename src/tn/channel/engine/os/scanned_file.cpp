#include "tn/channel/engine/os/scanned_file.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tn::channel::engine::os {

namespace {

[[noreturn]] void throw_errno(int error, const char* context) {
    throw boost::system::system_error(error, boost::system::system_category(), context);
}

struct stat stat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno(errno, "fstat");
    }
    return st;
}

std::filesystem::path parent_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The opened parent directory of `path` and the opened last component, checked to be the
// file of `identity`.
struct located_t {
    util::unique_fd_t directory;
    std::string name;
};

located_t locate(const file_identity_t& identity, const std::string& path) {
    const std::filesystem::path as_path(path);
    located_t located{util::unique_fd_t(::open(parent_of(as_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      as_path.filename().string()};
    if (located.directory.get() < 0) {
        throw_errno(errno, "open");
    }
    // A path descriptor: never opens a FIFO or device for I/O, and a final symbolic link is
    // the link itself, which has an identity of its own.
    const util::unique_fd_t file(
        ::openat(located.directory.get(), located.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        throw_errno(errno, "openat");
    }
    if (identity_of(file.get()) != identity) {
        throw_errno(ENOENT, "fstat");
    }
    return located;
}

}  // namespace

vl::InodeInfo inode_info(int fd) {
    const auto st = stat_of(fd);
    vl::InodeInfo info;
    info.set_size(static_cast<std::uint64_t>(st.st_size));
    info.set_timestamp(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    info.set_attributes(st.st_mode & 0xFFFF);
    return info;
}

util::unique_fd_t open_regular_file(const std::string& path, bool writable) {
    util::unique_fd_t fd(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno(errno, "open");
    }
    if (!S_ISREG(stat_of(fd.get()).st_mode)) {
        throw std::runtime_error("Not a regular file");
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_errno(errno, "fcntl");
    }
    return fd;
}

file_identity_t identity_of(int fd) {
    const auto st = stat_of(fd);
    return {st.st_dev, st.st_ino};
}

void remove_file_of(const file_identity_t& identity, const std::string& path) {
    const auto located = locate(identity, path);
    if (::unlinkat(located.directory.get(), located.name.c_str(), 0) != 0) {
        throw_errno(errno, "unlinkat");
    }
}

void rename_file_of(const file_identity_t& identity, const std::string& from, const std::string& to) {
    const auto located = locate(identity, from);
    const std::filesystem::path target(to);
    if (parent_of(target) != parent_of(std::filesystem::path(from)) || !target.has_filename()) {
        throw_errno(EXDEV, "renameat");
    }
    if (::renameat2(located.directory.get(), located.name.c_str(), located.directory.get(), target.filename().c_str(),
                    RENAME_NOREPLACE) != 0) {
        throw_errno(errno, "renameat");
    }
}

void safe_remove(int fd, const std::string& path) { remove_file_of(identity_of(fd), path); }

void safe_rename(int fd, const std::string& from, const std::string& to) { rename_file_of(identity_of(fd), from, to); }

}  // namespace tn::channel::engine::os
