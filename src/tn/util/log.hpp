#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace tn::util {

enum class log_level_t : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4 };

// Where every line of the daemon goes; empty until main installs it.
extern std::function<void(log_level_t, const std::string&)> log_sink;

// The lowest level that is composed and passed on.
extern int log_threshold;

inline bool log_enabled(log_level_t level) { return log_sink && static_cast<int>(level) >= log_threshold; }

// The one log statement: the parts are composed only when the line will be passed on.
template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    if (!log_enabled(level)) {
        return;
    }
    std::ostringstream text;
    (text << ... << parts);
    log_sink(level, text.str());
}

// clang-format off
template <typename... Parts>
void log_debug(const Parts&... parts) { log(log_level_t::debug, parts...); }
template <typename... Parts>
void log_info(const Parts&... parts) { log(log_level_t::info, parts...); }
template <typename... Parts>
void log_notice(const Parts&... parts) { log(log_level_t::notice, parts...); }
template <typename... Parts>
void log_warning(const Parts&... parts) { log(log_level_t::warning, parts...); }
template <typename... Parts>
void log_error(const Parts&... parts) { log(log_level_t::error, parts...); }
// clang-format on

}  // namespace tn::util
