#pragma once

#include <array>
#include <functional>
#include <sstream>
#include <string>

namespace vl::ssh {

enum class log_facility_t : int {
    general = 0,
    io = 1,
    transport = 2,
    transport_layer = 3,
    kex = 4,
    auth = 5,
    connection = 6,
    channel = 7,
};

enum class log_level_t : int { off = 0, errors = 1, information = 2, trace = 3 };

inline constexpr std::size_t log_facility_count = 8;

// Installs the one sink of the library; an empty function switches logging off.
void set_log_function(std::function<void(const std::string&)> sink);
void set_log_level(log_facility_t facility, log_level_t level);
void set_log_levels(log_level_t level);

namespace detail {

extern std::function<void(const std::string&)> log_sink;
extern std::array<log_level_t, log_facility_count> log_levels;

}  // namespace detail

inline bool log_enabled(log_facility_t facility, log_level_t level) {
    return detail::log_sink &&
           static_cast<int>(detail::log_levels[static_cast<std::size_t>(facility)]) >= static_cast<int>(level);
}

// The log statement of the library: the line (the caller's prefix and parts) is composed only
// when a sink is installed and the facility's level reaches `level`.
template <typename... Parts>
void log(log_facility_t facility, log_level_t level, const Parts&... parts) {
    if (!log_enabled(facility, level)) {
        return;
    }
    std::ostringstream line;
    (line << ... << parts);
    detail::log_sink(line.str());
}

}  // namespace vl::ssh
