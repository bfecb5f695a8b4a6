#pragma once

#include "tn/channel/engine/temp_space.hpp"
#include "tn/util/unique_fd.hpp"

#include <cstdint>
#include <string>

namespace tn::channel::engine {

// The copy of one downstream file that an aux session fills: a temporary file of the
// announced size in the temporary directory, written at the offsets the client gives and
// never beyond the announced size nor below the free-space floor of the directory's file
// system. Destruction removes the file.
class aux_file_t {
public:
    // Throws boost::system::system_error "mkstemp" or "ftruncate" (no file is left then).
    aux_file_t(const std::string& directory, std::uint64_t size, temp_space_floor_t floor = {});
    aux_file_t(const aux_file_t&) = delete;
    aux_file_t& operator=(const aux_file_t&) = delete;
    ~aux_file_t();

    // Writes what falls inside the announced size; data at or past it is dropped. Throws
    // boost::system::system_error "statvfs" or "write", and ENOSPC "free space floor" (writing
    // nothing) when the write would bring the file system's free space below the floor.
    void write(const char* data, std::uint64_t length, std::uint64_t offset);

    const std::string& path() const { return path_; }
    // The announced size, which the writes keep to.
    std::uint64_t size() const { return size_; }

private:
    util::unique_fd_t fd_;
    std::string path_;
    std::uint64_t size_;
    temp_space_floor_t floor_;
};

}  // namespace tn::channel::engine
