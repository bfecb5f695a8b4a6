/*
 * Keeps a temporary file of a size fixed at construction, takes writes at given offsets and
 * unlinks the file on destruction. The constructor sets that size before any write, and write()
 * clips each piece to it and asks the free-space floor before touching the disk.
 */
#include "tn/channel/engine/aux_file.hpp"

#include "tn/channel/engine/os/file_helpers.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace tn::channel::engine {

namespace {

[[noreturn]] void throw_errno(const char* context) {
    throw boost::system::system_error(errno, boost::system::system_category(), context);
}

}  // namespace

aux_file_t::aux_file_t(const std::string& directory, std::uint64_t size, temp_space_floor_t floor)
    : size_(size), floor_(floor) {
    auto file = os::make_temp_file(directory);
    try {
        // The destructor does not run for a constructor that throws, so this failure path has to
        // unlink the file itself.
        os::truncate(file.fd.get(), size);
    } catch (...) {
        ::unlink(file.path.c_str());
        throw;
    }
    fd_ = std::move(file.fd);
    path_ = std::move(file.path);
}

aux_file_t::~aux_file_t() { ::unlink(path_.c_str()); }

void aux_file_t::write(const char* data, std::uint64_t length, std::uint64_t offset) {
    if (offset >= size_) {
        return;
    }
    // size - offset cannot wrap, and offset + length stays within the size.
    length = std::min(length, size_ - offset);
    if (!floor_.allows(length, fd_.get())) {
        throw boost::system::system_error(ENOSPC, boost::system::system_category(), "free space floor");
    }
    // pwrite may take fewer bytes than asked, so the loop advances by what was really written.
    while (length > 0) {
        const auto written = ::pwrite(fd_.get(), data, length, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("write");
        }
        data += written;
        length -= static_cast<std::uint64_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

}  // namespace tn::channel::engine
