#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The in-house log: one process-wide back-end, and the lines written before it exists.

using cf_line_callback_t = std::function<void(std::string)>;

// A log back-end. Both line callbacks are always callable (an empty one becomes a no-op)
// and run under cf_log_mutex.
class cf_log_t {
public:
    cf_log_t(cf_line_callback_t line, cf_line_callback_t prefixed_line);
    virtual ~cf_log_t() = default;
    cf_log_t(const cf_log_t&) = delete;
    cf_log_t& operator=(const cf_log_t&) = delete;

    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write(const std::string& name, int id, const std::string& text) = 0;
    // Reports that memory ran out, without allocating.
    virtual void out_of_memory() = 0;

    void set_line_callback(cf_line_callback_t callback);
    void set_prefixed_line_callback(cf_line_callback_t callback);

    cf_line_callback_t line_callback;
    cf_line_callback_t prefixed_line_callback;
};

enum cf_log_state_t : int { cf_log_buffering = 0, cf_log_installed = 1, cf_log_exiting = 2 };

extern int cf_log_threshold;
extern boost::mutex cf_log_mutex;

const char* cf_log_level_name(int level);
std::string cf_format_line(int level, const std::string& text);
std::string cf_format_prefixed_line(const std::string& name, int id, const std::string& text);

void cf_log_write(int level, const std::string& text);
void cf_log_set(const std::shared_ptr<cf_log_t>& log);
bool cf_log_is_set();
void cf_log_out_of_memory();

// Writes everything, repeating after EINTR; any other failure is dropped silently.
void cf_write_all(int fd, const void* data, std::size_t size);
void cf_write_out_of_memory(int fd);
