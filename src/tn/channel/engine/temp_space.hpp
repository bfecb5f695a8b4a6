#pragma once

#include <cstdint>

namespace tn::channel::engine {

// The free space an aux file's writes must leave on the file system of the temporary
// directory: a share of the file system, at most a fixed amount (a large disk need not keep a
// twentieth of itself free, and a node whose disk is that full still serves scans). Aux files
// are not capped by size; a write that would bring the free space below the floor is refused
// instead, so downstream nodes cannot fill the disk the node and the local engine work on.
struct temp_space_floor_t {
    static constexpr std::uint64_t default_percent = 5;
    static constexpr std::uint64_t default_maximum = std::uint64_t(1) << 30;  // 1 GiB

    std::uint64_t percent = default_percent;
    std::uint64_t maximum = default_maximum;

    // The floor on a file system of `total` bytes.
    std::uint64_t floor(std::uint64_t total) const;
    // Whether `length` more bytes may be written where `available` bytes are free of `total`.
    bool allows(std::uint64_t length, std::uint64_t available, std::uint64_t total) const;
    // The same for the file system that holds the open file `fd` (fstatvfs); throws
    // boost::system::system_error "statvfs".
    bool allows(std::uint64_t length, int fd) const;
};

}  // namespace tn::channel::engine
