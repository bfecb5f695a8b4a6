#include "tn/io/descriptor_reserve.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <filesystem>

#include <sys/resource.h>

namespace tn::io {

namespace {

// The descriptors open now, the one the count itself needs left out.
std::uint64_t open_descriptors() {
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
