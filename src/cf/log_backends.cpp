/*
 * Formats lines in three styles and hands them to syslog, standard error or a file descriptor. The
 * descriptor back-ends build the whole line, newline included, and pass it to one helper that
 * holds cf_log_mutex during the write, so lines from several threads of the process do not mix.
 * The syslog back-end takes no lock here, and its open() has to run before the first write for the
 * ident and facility to apply. The out-of-memory paths bypass the string building.
 */
#include "cf/log_backends.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <syslog.h>
#include <unistd.h>

namespace {

// The caller must not hold cf_log_mutex already, because boost::mutex is not recursive. A line
// callback, which runs under that mutex, therefore cannot log through these back-ends.
void write_locked_to(int fd, const std::string& line) {
    boost::lock_guard<boost::mutex> lock(cf_log_mutex);
    cf_write_all(fd, line.data(), line.size());
}

std::string time_stamp() { return boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time()); }

}  // namespace

// Levels outside 0 to 3 fall to LOG_ERR, so both 4 and -1 are logged as errors.
int cf_syslog_priority(int level) {
    // clang-format off
    switch (level) {
    case 0: return LOG_DEBUG;
    case 1: return LOG_INFO;
    case 2: return LOG_NOTICE;
    case 3: return LOG_WARNING;
    default: return LOG_ERR;
    }
    // clang-format on
}

cf_syslog_log_t::cf_syslog_log_t(std::string ident, int facility, cf_line_callback_t line,
                                 cf_line_callback_t prefixed_line)
    : cf_log_t(std::move(line), std::move(prefixed_line)), facility_(facility), ident_(std::move(ident)) {}

// The body runs before ident_ is destroyed, so syslog is closed while the string it points to
// still exists.
cf_syslog_log_t::~cf_syslog_log_t() { ::closelog(); }

void cf_syslog_log_t::open() { ::openlog(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_); }

// The fixed "%s" format keeps a percent sign in the text from being read as a conversion.
void cf_syslog_log_t::write(int level, const std::string& text) {
    ::syslog(cf_syslog_priority(level), "%s", text.c_str());
}

// Named lines carry no level and go out as LOG_ERR: name "scan", id 7 and text "done" give
// "scan-7: done".
void cf_syslog_log_t::write(const std::string& name, int id, const std::string& text) {
    const std::string line = name + "-" + std::to_string(id) + ": " + text;
    ::syslog(LOG_ERR, "%s", line.c_str());
}

void cf_syslog_log_t::out_of_memory() { ::syslog(LOG_ERR, "Error: Not enough memory"); }

void cf_console_log_t::open() {}

void cf_console_log_t::write(int level, const std::string& text) {
    write_locked_to(STDERR_FILENO, cf_format_line(level, text) + "\n");
}

void cf_console_log_t::write(const std::string& name, int id, const std::string& text) {
    write_locked_to(STDERR_FILENO, name + "-" + std::to_string(id) + ": " + text + "\n");
}

void cf_console_log_t::out_of_memory() { cf_write_out_of_memory(STDERR_FILENO); }

// The process id is read once, here, so the log has to be made in the process whose id its lines
// should carry.
cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, cf_line_callback_t line, cf_line_callback_t prefixed_line)
    : cf_log_t(std::move(line), std::move(prefixed_line)), fd_(fd), owns_fd_(owns_fd), pid_(::getpid()) {}

cf_file_log_t::~cf_file_log_t() {
    if (owns_fd_) {
        ::close(fd_);
    }
}

void cf_file_log_t::open() {}

void cf_file_log_t::write(int level, const std::string& text) {
    write_locked_to(fd_, time_stamp() + " [" + std::to_string(pid_) + "] " + cf_format_line(level, text) + "\n");
}

// The name and id take the place of the process id in the brackets, and no level is shown.
void cf_file_log_t::write(const std::string& name, int id, const std::string& text) {
    write_locked_to(fd_, time_stamp() + " [" + name + "-" + std::to_string(id) + "] " + text + "\n");
}

void cf_file_log_t::out_of_memory() { cf_write_out_of_memory(fd_); }
