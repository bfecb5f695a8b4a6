#include "tn/channel/engine/temp_space.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>

#include <sys/statvfs.h>

namespace tn::channel::engine {

std::uint64_t temp_space_floor_t::floor(std::uint64_t total) const {
    // total / 100 * percent cannot overflow where total * percent could.
    return std::min(total / 100 * percent + total % 100 * percent / 100, maximum);
}

bool temp_space_floor_t::allows(std::uint64_t length, std::uint64_t available, std::uint64_t total) const {
    return available >= length && available - length >= floor(total);
}

bool temp_space_floor_t::allows(std::uint64_t length, int fd) const {
    struct statvfs figures {};
    if (::fstatvfs(fd, &figures) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "statvfs");
    }
    // Blocks free for unprivileged writers: what the local engine and the node may still use.
    const std::uint64_t block = figures.f_frsize;
    return allows(length, std::uint64_t(figures.f_bavail) * block, std::uint64_t(figures.f_blocks) * block);
}

}  // namespace tn::channel::engine
