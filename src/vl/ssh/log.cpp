#include "vl/ssh/log.hpp"

namespace vl::ssh {

namespace detail {

std::function<void(const std::string&)> log_sink;
std::array<log_level_t, log_facility_count> log_levels{};

}  // namespace detail

void set_log_function(std::function<void(const std::string&)> sink) { detail::log_sink = std::move(sink); }

void set_log_level(log_facility_t facility, log_level_t level) {
    detail::log_levels[static_cast<std::size_t>(facility)] = level;
}

void set_log_levels(log_level_t level) { detail::log_levels.fill(level); }

}  // namespace vl::ssh
