/*
 * Routes log lines according to one process-wide state. Lines collect in memory until cf_log_set
 * installs a back-end and replays them; after that they go to the back-end and its line callback.
 * At process exit a static object's destructor switches output to standard error and writes out
 * whatever is still buffered.
 */
#include "cf/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// Swaps an empty callback for one that does nothing, so callers can invoke it without a test.
cf_line_callback_t callable(cf_line_callback_t callback) {
    if (!callback) {
        return [](std::string) {};
    }
    return callback;
}

struct buffered_line_t {
    int level;
    std::string text;
};

// Starts as buffering and becomes installed through cf_log_set. Exiting is final: installing a
// back-end later does not leave it.
std::atomic<int> log_state{cf_log_buffering};
std::shared_ptr<cf_log_t> log_backend;
std::vector<buffered_line_t> log_buffer;

void write_line_to_stderr(int level, const std::string& text) {
    const std::string line = cf_format_line(level, text) + "\n";
    cf_write_all(STDERR_FILENO, line.data(), line.size());
}

// Runs first at process exit (it is the last of this unit's objects to be constructed):
// from then on every line goes to standard error, and lines never written out are.
struct log_flusher_t {
    ~log_flusher_t() {
        // Has to come before the writes below, or cf_log_write could put the lines back into the
        // buffer.
        log_state = cf_log_exiting;
        if (!log_buffer.empty()) {
            auto lines = std::move(log_buffer);
            log_buffer.clear();
            cf_log_write(0, "Flushing log...");
            for (const auto& line : lines) {
                cf_log_write(line.level, line.text);
            }
        }
    }
};

}  // namespace

// Applied to standard error output and to the replay in cf_log_set. Buffering keeps every level,
// because the threshold may still change before the replay.
int cf_log_threshold = 0;
boost::mutex cf_log_mutex;

namespace {
// Objects of a unit are destroyed in reverse order, so whatever the destructor uses must be
// defined above this line.
log_flusher_t cf_log_flusher;
}

cf_log_t::cf_log_t(cf_line_callback_t line, cf_line_callback_t prefixed_line)
    : line_callback(callable(std::move(line))), prefixed_line_callback(callable(std::move(prefixed_line))) {}

void cf_log_t::set_line_callback(cf_line_callback_t callback) { line_callback = callable(std::move(callback)); }

void cf_log_t::set_prefixed_line_callback(cf_line_callback_t callback) {
    prefixed_line_callback = callable(std::move(callback));
}

const char* cf_log_level_name(int level) {
    // clang-format off
    switch (level) {
    case 0: return "Debug";
    case 1: return "Info";
    case 2: return "Notice";
    case 3: return "Warning";
    case 4: return "Error";
    default: return "Unknown";
    }
    // clang-format on
}

std::string cf_format_line(int level, const std::string& text) {
    return std::string(cf_log_level_name(level)) + ": " + text;
}

// Name "srv", id 7 and text "ready" give "[srv-7] ready".
std::string cf_format_prefixed_line(const std::string& name, int id, const std::string& text) {
    return "[" + name + "-" + std::to_string(id) + "] " + text;
}

void cf_log_write(int level, const std::string& text) {
    switch (log_state.load()) {
    case cf_log_buffering:
        log_buffer.push_back({level, text});
        break;
    case cf_log_installed: {
        // The back-end locks where it writes to a descriptor.
        std::shared_ptr<cf_log_t> backend = log_backend;
        backend->write(level, text);
        // The callback runs with this non-recursive mutex held, so it must not log or call
        // cf_log_set itself, or it would deadlock.
        boost::lock_guard<boost::mutex> lock(cf_log_mutex);
        backend->line_callback(cf_format_line(level, text));
        break;
    }
    default:
        if (level >= cf_log_threshold) {
            write_line_to_stderr(level, text);
        }
        break;
    }
}

void cf_log_set(const std::shared_ptr<cf_log_t>& log) {
    if (!log) {
        throw std::invalid_argument("cf_log_set: no log back-end");
    }
    {
        boost::lock_guard<boost::mutex> lock(cf_log_mutex);
        // The previous back-end dies here, inside the lock, so it closes before the new one opens.
        log_backend = log;
        // Also runs under the lock, so open() must not log through an installed back-end. If it
        // throws, the state stays as it was and the buffered lines are kept.
        log->open();
        if (log_state != cf_log_exiting) {
            log_state = cf_log_installed;
        }
    }
    // Replayed after the lock is released, because cf_log_write takes the same mutex. With
    // threshold 1, a buffered Debug line is dropped here and a Notice line is written.
    auto lines = std::move(log_buffer);
    log_buffer.clear();
    for (const auto& line : lines) {
        if (line.level >= cf_log_threshold) {
            cf_log_write(line.level, line.text);
        }
    }
}

bool cf_log_is_set() {
    boost::lock_guard<boost::mutex> lock(cf_log_mutex);
    return static_cast<bool>(log_backend);
}

void cf_log_out_of_memory() {
    if (log_state == cf_log_installed) {
        log_backend->out_of_memory();
    } else {
        cf_write_out_of_memory(STDERR_FILENO);
    }
}

// write may accept only part of the data: if 60 of 100 bytes go out, the next round starts at
// offset 60 with 40 left. An interrupted call is retried; any other error drops the rest without a
// report.
void cf_write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t offset = 0;
    while (offset < size) {
        const ssize_t written = ::write(fd, bytes + offset, size - offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        offset += static_cast<std::size_t>(written);
    }
}

void cf_write_out_of_memory(int fd) {
    // A static array needs no allocation when memory has run out; the - 1 below leaves out its
    // terminating zero.
    static const char text[] = "Error: Not enough memory";
    cf_write_all(fd, text, sizeof(text) - 1);
    cf_write_all(fd, "\n", 1);
}
