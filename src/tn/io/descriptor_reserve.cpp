#include "tn/io/descriptor_reserve.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <filesystem>

#include <sys/resource.h>
#include <sys/stat.h>

namespace tn::io {

namespace {

// The descriptors open now. Linux gives their number as the size of /proc/self/fd (since 6.2;
// before, the size is 0); otherwise they are counted in it, the one the count itself needs
// left out.
std::uint64_t open_descriptors() {
    struct stat status {};
    if (::stat("/proc/self/fd", &status) == 0 && status.st_size > 0) {
        return static_cast<std::uint64_t>(status.st_size);
    }
    std::uint64_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count > 0 ? count - 1 : 0;
}

}  // namespace

bool descriptor_reserve_allows(std::uint64_t open, std::uint64_t limit) {
    if (limit == RLIM_INFINITY) {
        return true;
    }
    return open + 1 <= limit - limit / descriptor_reserve_divisor;
}

void check_descriptor_reserve(const char* context) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), context);
    }
    if (!descriptor_reserve_allows(open_descriptors(), limit.rlim_cur)) {
        throw boost::system::system_error(EMFILE, boost::system::system_category(), context);
    }
}

}  // namespace tn::io
