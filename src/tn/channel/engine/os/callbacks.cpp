#include "tn/channel/engine/os/callbacks.hpp"

#include "tn/util/log.hpp"
#include "vl/ssh/util/printable.hpp"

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

bool clear_nonblock(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::uint32_t low_bits(off_t value) { return value < 0 ? failed : static_cast<std::uint32_t>(value); }

// per_byte * size + base, or the largest number where that does not fit.
std::uint64_t bound_of(std::uint64_t per_byte, std::uint64_t size, std::uint64_t base) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return size > (most - base) / per_byte ? most : per_byte * size + base;
}

constexpr const char* past_temp_bytes = "the scan's temporary files are at their bound";
constexpr const char* past_temp_floor = "the temporary directory is at its free-space floor";
constexpr const char* past_read_bytes = "the scan's reads are at their bound";

}  // namespace

callbacks_t::callbacks_t(std::string temp_dir, bool cure, temp_space_floor_t temp_space)
    : temp_dir_(std::move(temp_dir)), cure_(cure), temp_space_(temp_space) {}

callbacks_t::~callbacks_t() {
    try {
        close_abandoned();
    } catch (...) {
    }
    for (const auto& [path, identity] : temp_files_) {
        try {
            remove_file_of(identity, path);
        } catch (...) {
            // Gone already, or replaced by a file that is not the engine's.
        }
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
    scan_size_.reset();
}

void callbacks_t::close_abandoned() {
    for (auto& [fd, entry] : handles_) {
        util::log_info("Closing abandoned file descriptor: ", fd);
        entry.fd.reset();
    }
    handles_.clear();
    drop_gone_temp_files();
}

std::uint32_t callbacks_t::refuse(const char* kind, const std::string& name, const char* reason) {
    if (refused_.insert(std::string(kind) + (reason != nullptr ? reason : "")).second) {
        util::log_info("Refused remote engine callback ", kind, ": ", vl::ssh::util::printable(name),
                       reason != nullptr ? ", " : "", reason != nullptr ? reason : "",
                       scan_path_.empty() ? "" : " (scan of ", vl::ssh::util::printable(scan_path_),
                       scan_path_.empty() ? "" : ")");
    }
    return failed;
}

std::uint64_t callbacks_t::temp_bytes_limit() const {
    return bound_of(temp_bytes_per_scanned_byte, scanned_size_, temp_bytes_base);
}

std::uint64_t callbacks_t::read_bytes_limit() const {
    return bound_of(read_bytes_per_scanned_byte, scanned_size_, read_bytes_base);
}

std::uint64_t callbacks_t::temp_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [identity, size] : temp_sizes_) {
        total += size;
    }
    return total;
}

bool callbacks_t::temp_file_may_hold(const file_identity_t& identity, std::uint64_t size) {
    auto counted =
        std::find_if(temp_sizes_.begin(), temp_sizes_.end(), [&](const auto& temp) { return temp.first == identity; });
    const std::uint64_t others = temp_bytes() - (counted != temp_sizes_.end() ? counted->second : 0);
    if (size > temp_bytes_limit() || others > temp_bytes_limit() - size) {
        return false;
    }
    if (counted == temp_sizes_.end()) {
        temp_sizes_.emplace_back(identity, size);
    } else {
        counted->second = size;
    }
    return true;
}

void callbacks_t::drop_gone_temp_files() {
    std::erase_if(temp_sizes_, [&](const auto& temp) {
        const auto& identity = temp.first;
        return std::none_of(temp_files_.begin(), temp_files_.end(),
                            [&](const auto& named) { return named.second == identity; }) &&
               std::none_of(handles_.begin(), handles_.end(),
                            [&](const auto& open) { return open.second.identity == identity; });
    });
}

const std::string& callbacks_t::name_of(const handle_entry_t& entry) const {
    return entry.target == target_t::scanned ? scan_path_ : temp_dir_;
}

callbacks_t::handle_entry_t* callbacks_t::handle(std::uint32_t file) {
    if (file > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
        return nullptr;
    }
    const auto found = handles_.find(static_cast<int>(file));
    return found == handles_.end() ? nullptr : &found->second;
}

std::uint32_t callbacks_t::hand_out(util::unique_fd_t fd, target_t target, const file_identity_t& identity) {
    const int number = fd.get();
    handles_.emplace(number, handle_entry_t{std::move(fd), target, identity});
    return static_cast<std::uint32_t>(number);
}

std::optional<callbacks_t::target_t> callbacks_t::target_of(const struct stat& st, const std::string& file) {
    const file_identity_t identity{st.st_dev, st.st_ino};
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    if (!scan_identity_ && !scan_path_.empty() && file == scan_path_) {
        scan_identity_ = identity;
        scan_size_ = static_cast<std::uint64_t>(st.st_size);
    }
    if (scan_identity_ && identity == *scan_identity_) {
        return target_t::scanned;
    }
    if (std::any_of(temp_files_.begin(), temp_files_.end(),
                    [&](const auto& temp) { return temp.second == identity; })) {
        return target_t::temporary;
    }
    return std::nullopt;
}

std::optional<callbacks_t::named_t> callbacks_t::target_of_name(const std::string& file, bool follow) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, file.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    const auto target = target_of(st, file);
    if (!target) {
        return std::nullopt;
    }
    return named_t{*target, file_identity_t{st.st_dev, st.st_ino}};
}

bool callbacks_t::within_scan_size(std::uint64_t length) const { return scan_size_ && length <= *scan_size_; }

std::optional<callbacks_t::handle_entry_t> callbacks_t::open_checked(const char* kind, const std::string& file,
                                                                     int flags) {
    // The name is looked at before anything is opened, so that no other file is opened at
    // all, and the open descriptor once more, so that a file put in its place is refused.
    const auto named = target_of_name(file, true);
    if (!named) {
        refuse(kind, file);
        return std::nullopt;
    }
    if (named->target == target_t::scanned && (flags & O_ACCMODE) != O_RDONLY && !cure_) {
        refuse(kind, file);
        return std::nullopt;
    }
    if (handles_.size() >= max_open_handles) {
        refuse(kind, file);
        return std::nullopt;
    }
    util::unique_fd_t fd(open_name(file, flags | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(file_identity_t{st.st_dev, st.st_ino} == named->identity) || !clear_nonblock(fd.get())) {
        return std::nullopt;
    }
    return handle_entry_t{std::move(fd), named->target, named->identity};
}

int callbacks_t::open_name(const std::string& file, int flags) { return ::open(file.c_str(), flags); }

void callbacks_t::create_file(std::string file, remote_engine::create_file_reply_t reply) {
    try {
        auto entry = open_checked("create_file", file, O_RDWR);
        if (!entry || ::ftruncate(entry->fd.get(), 0) != 0) {
            return reply(failed);
        }
        if (entry->target == target_t::temporary) {
            temp_file_may_hold(entry->identity, 0);
        }
        reply(hand_out(std::move(entry->fd), entry->target, entry->identity));
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::open_file(std::string file, std::uint32_t mode, remote_engine::open_file_reply_t reply) {
    if (mode >= open_modes.size()) {
        return reply(failed);
    }
    try {
        auto entry = open_checked("open_file", file, open_modes[mode]);
        if (!entry) {
            return reply(failed);
        }
        reply(hand_out(std::move(entry->fd), entry->target, entry->identity));
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::close_file(std::uint32_t file, remote_engine::close_file_reply_t reply) {
    auto* entry = handle(file);
    if (entry == nullptr) {
        return reply(failed);
    }
    const int descriptor = entry->fd.release();
    handles_.erase(descriptor);
    drop_gone_temp_files();
    reply(::close(descriptor) == 0 ? 0 : failed);
}

void callbacks_t::read_file(std::uint32_t file, std::uint32_t size, remote_engine::read_file_reply_t reply) {
    auto* entry = handle(file);
    if (entry == nullptr) {
        return reply(failed, std::string());
    }
    const int fd = entry->fd.get();
    // No more is allocated than the file holds past the position, whatever the engine asks.
    struct stat st {};
    const auto position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ::fstat(fd, &st) != 0) {
        return reply(failed, std::string());
    }
    const std::uint64_t left = st.st_size > position ? static_cast<std::uint64_t>(st.st_size - position) : 0;
    const std::uint64_t wanted = std::min({std::uint64_t(size), std::uint64_t(read_size_limit), left});
    if (wanted > read_bytes_limit() - std::min(read_bytes_, read_bytes_limit())) {
        return reply(refuse("read_file", name_of(*entry), past_read_bytes), std::string());
    }
    std::string buf(wanted, '\0');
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
    read_bytes_ += done;
    reply(static_cast<std::uint32_t>(done), std::move(buf));
}

void callbacks_t::write_file(std::uint32_t file, std::string buf, remote_engine::write_file_reply_t reply) {
    auto* entry = handle(file);
    if (entry == nullptr) {
        return reply(failed);
    }
    const int fd = entry->fd.get();
    if (entry->target == target_t::scanned) {
        const auto position = ::lseek(fd, 0, SEEK_CUR);
        if (!cure_ || position < 0 || !within_scan_size(static_cast<std::uint64_t>(position) + buf.size())) {
            return reply(refuse("write_file", scan_path_));
        }
    } else if (!buf.empty()) {
        // Counted by the size the file has once written; the floor by every byte written, as
        // a write into a hole takes blocks too.
        struct stat st {};
        const auto position = ::lseek(fd, 0, SEEK_CUR);
        if (position < 0 || ::fstat(fd, &st) != 0) {
            return reply(failed);
        }
        const auto end =
            std::max(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(position) + buf.size());
        try {
            if (!temp_space_.allows(buf.size(), fd)) {
                return reply(refuse("write_file", temp_dir_, past_temp_floor));
            }
        } catch (const std::exception&) {
            return reply(failed);
        }
        if (!temp_file_may_hold(entry->identity, end)) {
            return reply(refuse("write_file", temp_dir_, past_temp_bytes));
        }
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

std::uint32_t callbacks_t::seek(std::uint32_t file, std::int64_t offset, int whence) {
    const auto* entry = handle(file);
    return entry == nullptr ? failed : low_bits(::lseek(entry->fd.get(), static_cast<off_t>(offset), whence));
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
    const auto* entry = handle(file);
    struct stat st {};
    if (entry == nullptr || ::fstat(entry->fd.get(), &st) != 0) {
        return reply(failed);
    }
    reply(static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size)));
}

void callbacks_t::rename_file(std::string src_file, std::string dest_file, remote_engine::rename_file_reply_t reply) {
    try {
        // The name itself is renamed: a final symbolic link stands for no file of the scan.
        const auto named = target_of_name(src_file, false);
        if (!named || (named->target == target_t::scanned && !cure_)) {
            return reply(refuse("rename_file", src_file));
        }
        rename_file_of(named->identity, src_file, dest_file);
        if (named->target == target_t::scanned) {
            scan_path_ = dest_file;
        } else {
            std::erase_if(temp_files_, [&](const auto& temp) { return temp.second == named->identity; });
            temp_files_.emplace(dest_file, named->identity);
        }
        reply(0);
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::set_file_size(std::uint32_t file, std::uint32_t size, remote_engine::set_file_size_reply_t reply) {
    auto* entry = handle(file);
    if (entry == nullptr) {
        return reply(failed);
    }
    if (entry->target == target_t::scanned && (!cure_ || !within_scan_size(size))) {
        return reply(refuse("set_file_size", scan_path_));
    }
    if (entry->target == target_t::temporary) {
        // A hole takes no blocks, but the bytes later written into it are not counted again.
        struct stat st {};
        if (::fstat(entry->fd.get(), &st) != 0) {
            return reply(failed);
        }
        if (!temp_file_may_hold(entry->identity, std::max(std::uint64_t(size), std::uint64_t(st.st_size)))) {
            return reply(refuse("set_file_size", temp_dir_, past_temp_bytes));
        }
    }
    const bool done = ::ftruncate(entry->fd.get(), static_cast<off_t>(size)) == 0;
    if (done && entry->target == target_t::temporary) {
        temp_file_may_hold(entry->identity, size);
    }
    reply(done ? 0 : failed);
}

void callbacks_t::delete_file(std::string file, remote_engine::delete_file_reply_t reply) {
    try {
        const auto named = target_of_name(file, false);
        if (!named || (named->target == target_t::scanned && !cure_)) {
            return reply(refuse("delete_file", file));
        }
        remove_file_of(named->identity, file);
        std::erase_if(temp_files_, [&](const auto& temp) { return temp.second == named->identity; });
        drop_gone_temp_files();
        reply(0);
    } catch (const std::exception&) {
        reply(failed);
    }
}

void callbacks_t::get_file_attrib(std::string file, remote_engine::get_file_attrib_reply_t reply) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return reply(failed);
    }
    if (!target_of(st, file)) {
        return reply(refuse("get_file_attrib", file));
    }
    reply(st.st_mode & 0xFFFF);
}

void callbacks_t::open_tmp_file(remote_engine::open_tmp_file_reply_t reply) {
    std::string path = temp_dir_ + "/tn-channel-engine-XXXXXX";
    if (handles_.size() >= max_open_handles || temp_files_made_ >= max_temp_files) {
        refuse("open_tmp_file", temp_dir_);
        return reply(failed, std::string());
    }
    util::unique_fd_t fd(::mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return reply(failed, std::string());
    }
    ++temp_files_made_;
    file_identity_t identity{};
    try {
        identity = identity_of(fd.get());
        temp_files_.insert_or_assign(path, identity);
    } catch (const std::exception&) {
        ::unlink(path.c_str());
        return reply(failed, std::string());
    }
    temp_file_may_hold(identity, 0);
    reply(hand_out(std::move(fd), target_t::temporary, identity), std::move(path));
}

void callbacks_t::prompt_on(std::uint32_t prompt, remote_engine::prompt_on_reply_t reply) {
    if (prompt == 0) {
        return reply(cure_ ? 1 : 0);
    }
    reply(prompt >= 2 && prompt <= 6 ? 1 : 0);
}

}  // namespace tn::channel::engine::os
