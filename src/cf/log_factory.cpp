/*
 * Turns a log configuration into a ready-made back-end and decides where copies of its lines go. A
 * callback from the caller wins over the one built from the environment, and the prefixed callback
 * falls back to the plain one before the configured type picks the class. The back-end is returned
 * without being opened or installed, which is left to the caller. Two small mappings translate
 * configured level and facility numbers.
 */
#include "cf/log_factory.hpp"

#include "cf/log_backends.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

cf_line_callback_t make_default_callback() {
    const char* value = std::getenv("COM_VELTO_ADD_LOG_PIPE");
    if (!value) {
        return [](std::string) {};
    }
    int fd = 0;
    // The whole value has to be a number: "7" yields descriptor 7, while "7x" is reported and the
    // copy is switched off.
    if (!boost::conversion::try_lexical_convert(value, fd)) {
        if (cf_log_threshold < 5) {
            cf_log_write(4, "Log Factory: Wrong environment variable COM_VELTO_ADD_LOG_PIPE");
        }
        return [](std::string) {};
    }
    if (cf_log_threshold < 1) {
        cf_log_write(0, "Log Factory: Additional log - " + std::to_string(fd));
    }
    // The line and its newline are two separate writes; they stay together within the process
    // because callbacks run under cf_log_mutex.
    return [fd](std::string line) {
        cf_write_all(fd, line.data(), line.size());
        cf_write_all(fd, "\n", 1);
    };
}

int open_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
        return fd;
    }
    // Saved before the second open can overwrite errno, so the exception tells why the first
    // attempt failed.
    const int create_error = errno;
    // Without O_CREAT this can still open an existing file for which the system refuses the
    // creating form.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND, 0600);
    if (fd < 0) {
        throw boost::filesystem::filesystem_error(
            "Cannot create log", path, boost::system::error_code(create_error, boost::system::system_category()));
    }
    return fd;
}

}  // namespace

// Configured levels from debug to warning lie one above the in-house ones. Anything below or above
// that range becomes 4, which syslog records as LOG_ERR.
int cf_log_level_from_config(int level) {
    if (level >= vl::LOG_LEVEL_DEBUG && level <= vl::LOG_LEVEL_WARNING) {
        return level - 1;
    }
    return 4;
}

// Facility 2 is index 0, LOG_USER; 10 is index 8, LOG_LOCAL0; 17 is index 15, LOG_LOCAL7. The
// range check keeps the index inside the 16 entries, so 1 and 18 give LOG_DAEMON.
int cf_syslog_facility(int facility) {
    static const std::array<int, 16> table = {
        LOG_USER,   LOG_MAIL,   LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON, LOG_DAEMON,
        LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7,
    };
    if (facility < 2 || facility > 17) {
        return LOG_DAEMON;
    }
    return table[static_cast<std::size_t>(facility - 2)];
}

std::shared_ptr<cf_log_t> cf_make_log(const vl::Log& config, cf_line_callback_t line,
                                      cf_line_callback_t prefixed_line) {
    // Noted before `line` is replaced, since afterwards a caller's callback and the environment's
    // look the same.
    const bool line_from_environment = !line;
    if (line_from_environment) {
        line = make_default_callback();
    }
    // This copy must be made before `line` is moved into a back-end below.
    if (!prefixed_line) {
        prefixed_line = line;
    }
    switch (config.type()) {
    case vl::Log::FILE:
        // The back-end owns the descriptor and closes it; a file that cannot be opened throws from
        // here.
        return std::make_shared<cf_file_log_t>(open_log_file(config.path()), true, std::move(line),
                                               std::move(prefixed_line));
    case vl::Log::STDERR:
        // Standard error never feeds the extra pipe.
        if (line_from_environment) {
            // A callback given by the caller stays in use; only the one from the environment is
            // dropped.
            line = nullptr;
        }
        if (config.show_timestamp()) {
            return std::make_shared<cf_file_log_t>(STDERR_FILENO, false, std::move(line), nullptr);
        }
        return std::make_shared<cf_console_log_t>(std::move(line), nullptr);
    case vl::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(config.has_ident() ? config.ident() : std::string(),
                                                 cf_syslog_facility(config.facility()), std::move(line),
                                                 std::move(prefixed_line));
    // Callers have to test for this null result before using the log.
    default:
        return nullptr;
    }
}

std::shared_ptr<cf_log_t> cf_make_default_log() { return std::make_shared<cf_console_log_t>(nullptr, nullptr); }
