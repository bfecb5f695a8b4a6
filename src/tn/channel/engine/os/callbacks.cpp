#include "tn/channel/engine/os/callbacks.hpp"

#include "tn/util/log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tn::channel::engine::os {

namespace {

constexpr std::uint32_t failed = 0xFFFFFFFF;

// The open flags of open_file's modes 0, 1 and 2.
constexpr std::array<int, 3> open_modes{O_RDONLY, O_WRONLY, O_RDWR};

bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool clear_nonblock(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::uint32_t low_bits(off_t value) { return value < 0 ? failed : static_cast<std::uint32_t>(value); }

}  // namespace

callbacks_t::callbacks_t(std::string temp_dir, bool prompt_answer)
    : temp_dir_(std::move(temp_dir)), prompt_answer_(prompt_answer) {}

callbacks_t::~callbacks_t() {
    try {
        close_abandoned();
    } catch (...) {
    }
}

vl::SupportedCallbacks callbacks_t::supported_callbacks() {
    vl::SupportedCallbacks supported;
    supported.set_create_file(true);
    supported.set_open_file(true);
    supported.set_close_file(true);
    supported.set_read_file(true);
    supported.set_write_file(true);
    supported.set_seek_to_start(true);
    supported.set_seek_to_end(true);
    supported.set_seek_from_start(true);
    supported.set_seek_from_curr(true);
    supported.set_seek_from_end(true);
    supported.set_get_file_size(true);
    supported.set_rename_file(true);
    supported.set_set_file_size(true);
    supported.set_delete_file(true);
    supported.set_get_file_attrib(true);
    supported.set_open_tmp_file(true);
    supported.set_prompt_on(true);
    return supported;
}

void callbacks_t::begin_call(const std::string* path) {
    close_abandoned();
    scan_path_ = path != nullptr ? *path : std::string();
    scan_identity_.reset();
}

void callbacks_t::close_abandoned() {
    for (auto& [fd, owner] : handles_) {
        util::log_info("Closing abandoned file descriptor: ", fd);
        owner.reset();
    }
    handles_.clear();
}

int callbacks_t::handle(std::uint32_t file) const {
    if (file > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    const auto found = handles_.find(static_cast<int>(file));
    return found == handles_.end() ? -1 : found->first;
}

std::uint32_t callbacks_t::hand_out(util::unique_fd_t fd) {
    const int number = fd.get();
    handles_.emplace(number, std::move(fd));
    return static_cast<std::uint32_t>(number);
}

bool callbacks_t::check_scan_identity(int fd) {
    try {
        const auto identity = identity_of(fd);
        if (!scan_identity_) {
            scan_identity_ = identity;
        }
        return identity == *scan_identity_;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<file_identity_t> callbacks_t::identity_for_name(const std::string& file) {
    if (!scan_path_.empty() && file == scan_path_) {
        if (!scan_identity_) {
            struct stat st {};
            if (::fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::nullopt;
            }
            scan_identity_ = file_identity_t{st.st_dev, st.st_ino};
        }
        return scan_identity_;
    }
    const auto found = temp_files_.find(file);
    if (found == temp_files_.end()) {
        return std::nullopt;
    }
    return found->second;
}

util::unique_fd_t callbacks_t::open_checked(const std::string& file, int flags) {
    const bool scanned = !scan_path_.empty() && file == scan_path_;
    const auto temp = temp_files_.find(file);
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (writable && !scanned && temp == temp_files_.end()) {
        return {};
    }
    util::unique_fd_t fd(::open(
        file.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (temp != temp_files_.end() && !scanned ? O_NOFOLLOW : 0), 0600));
    if (fd.get() < 0 || !is_regular(fd.get())) {
        return {};
    }
    if (scanned ? !check_scan_identity(fd.get()) : temp != temp_files_.end() && identity_of(fd.get()) != temp->second) {
        return {};
    }
    if (!clear_nonblock(fd.get())) {
        return {};
    }
    return fd;
}

void callbacks_t::create_file(std::string file, remote_engine::create_file_reply_t reply) {
    try {
        const bool scanned = !scan_path_.empty() && file == scan_path_;
        auto fd = open_checked(file, O_RDWR | (scanned ? O_CREAT : 0));
        if (fd.get() < 0 || ::ftruncate(fd.get(), 0) != 0) {
            return reply(failed);
        }
        reply(hand_out(std::move(fd)));
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::open_file(std::string file, std::uint32_t mode, remote_engine::open_file_reply_t reply) {
    if (mode >= open_modes.size()) {
        return reply(failed);
    }
    try {
        auto fd = open_checked(file, open_modes[mode]);
        if (fd.get() < 0) {
            return reply(failed);
        }
        reply(hand_out(std::move(fd)));
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::close_file(std::uint32_t file, remote_engine::close_file_reply_t reply) {
    const int fd = handle(file);
    if (fd < 0) {
        return reply(failed);
    }
    const int descriptor = handles_.at(fd).release();
    handles_.erase(fd);
    reply(::close(descriptor) == 0 ? 0 : failed);
}

void callbacks_t::read_file(std::uint32_t file, std::uint32_t size, remote_engine::read_file_reply_t reply) {
    const int fd = handle(file);
    if (fd < 0) {
        return reply(failed, std::string());
    }
    std::string buf(std::min(size, read_size_limit), '\0');
    std::size_t done = 0;
    while (done < buf.size()) {
        const auto count = ::read(fd, buf.data() + done, buf.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return reply(failed, std::string());
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    buf.resize(done);
    reply(static_cast<std::uint32_t>(done), std::move(buf));
}

void callbacks_t::write_file(std::uint32_t file, std::string buf, remote_engine::write_file_reply_t reply) {
    const int fd = handle(file);
    if (fd < 0) {
        return reply(failed);
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        const auto count = ::write(fd, buf.data() + done, buf.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return reply(failed);
        }
        done += static_cast<std::size_t>(count);
    }
    reply(static_cast<std::uint32_t>(done));
}

std::uint32_t callbacks_t::seek(std::uint32_t file, std::int64_t offset, int whence) const {
    const int fd = handle(file);
    return fd < 0 ? failed : low_bits(::lseek(fd, static_cast<off_t>(offset), whence));
}

void callbacks_t::seek_to_start(std::uint32_t file, remote_engine::seek_to_start_reply_t reply) {
    reply(seek(file, 0, SEEK_SET));
}

void callbacks_t::seek_to_end(std::uint32_t file, remote_engine::seek_to_end_reply_t reply) {
    reply(seek(file, 0, SEEK_END));
}

void callbacks_t::seek_from_start(std::uint32_t file, std::int32_t offset,
                                  remote_engine::seek_from_start_reply_t reply) {
    reply(seek(file, offset, SEEK_SET));
}

void callbacks_t::seek_from_curr(std::uint32_t file, std::int32_t offset, remote_engine::seek_from_curr_reply_t reply) {
    reply(seek(file, offset, SEEK_CUR));
}

void callbacks_t::seek_from_end(std::uint32_t file, std::int32_t offset, remote_engine::seek_from_end_reply_t reply) {
    reply(seek(file, offset, SEEK_END));
}

void callbacks_t::get_file_size(std::uint32_t file, remote_engine::get_file_size_reply_t reply) {
    const int fd = handle(file);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return reply(failed);
    }
    reply(static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size)));
}

void callbacks_t::rename_file(std::string src_file, std::string dest_file, remote_engine::rename_file_reply_t reply) {
    try {
        const auto identity = identity_for_name(src_file);
        if (!identity) {
            return reply(failed);
        }
        rename_file_of(*identity, src_file, dest_file);
        if (const auto temp = temp_files_.find(src_file); temp != temp_files_.end()) {
            temp_files_.erase(temp);
            temp_files_.emplace(dest_file, *identity);
        } else {
            scan_path_ = dest_file;
        }
        reply(0);
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::set_file_size(std::uint32_t file, std::uint32_t size, remote_engine::set_file_size_reply_t reply) {
    const int fd = handle(file);
    reply(fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : failed);
}

void callbacks_t::delete_file(std::string file, remote_engine::delete_file_reply_t reply) {
    try {
        const auto identity = identity_for_name(file);
        if (!identity) {
            return reply(failed);
        }
        remove_file_of(*identity, file);
        temp_files_.erase(file);
        reply(0);
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::get_file_attrib(std::string file, remote_engine::get_file_attrib_reply_t reply) {
    struct stat st {};
    reply(::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0xFFFF) : failed);
}

void callbacks_t::open_tmp_file(remote_engine::open_tmp_file_reply_t reply) {
    std::string path = temp_dir_ + "/tn-channel-engine-XXXXXX";
    util::unique_fd_t fd(::mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return reply(failed, std::string());
    }
    try {
        temp_files_.insert_or_assign(path, identity_of(fd.get()));
    } catch (const std::exception&) {
        ::unlink(path.c_str());
        return reply(failed, std::string());
    }
    reply(hand_out(std::move(fd)), std::move(path));
}

void callbacks_t::prompt_on(std::uint32_t prompt, remote_engine::prompt_on_reply_t reply) {
    if (prompt == 0) {
        return reply(prompt_answer_ ? 1 : 0);
    }
    reply(prompt >= 2 && prompt <= 6 ? 1 : 0);
}

}  // namespace tn::channel::engine::os
