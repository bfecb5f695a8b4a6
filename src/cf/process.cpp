/*
 * Covers how a process ends and where protobuf's own messages go. The terminate handler reports
 * the current exception and leaves with a matching status, while cf_exit logs the status and
 * leaves in the ordinary way; both first make sure a back-end exists, so that the last line has
 * somewhere to go. The terminate and protobuf handlers take effect only after their install
 * functions have run.
 */
#include "cf/process.hpp"

#include "cf/error.hpp"
#include "cf/log.hpp"
#include "cf/log_factory.hpp"

#include <cstdlib>
#include <exception>
#include <new>

#include <unistd.h>

namespace {

// Threshold 2 still admits the level 2 exit line of cf_exit. An installed log keeps its own
// threshold.
void install_default_log_if_none() {
    if (!cf_log_is_set()) {
        cf_log_threshold = 2;
        cf_log_set(cf_make_default_log());
    }
}

}  // namespace

void cf_install_terminate_handler() { std::set_terminate(cf_terminate_handler); }

// It leaves through _exit, so exit handlers and static destructors do not run. The outer catches
// turn a failure of the reporting itself into an exit status.
void cf_terminate_handler() {
    try {
        install_default_log_if_none();
        int status = 125;
        try {
            // Terminate can be called with no exception active, and rethrowing a null pointer is
            // undefined; that case keeps status 125.
            if (auto current = std::current_exception()) {
                std::rethrow_exception(current);
            }
            if (cf_log_threshold <= 4) {
                cf_log_write(4, "Unexpected exception");
            }
        } catch (const std::exception& e) {
            if (cf_log_threshold <= 4) {
                cf_log_write(4, cf_describe_exception(e));
            }
            status = cf_error_code_of(e);
        } catch (...) {
            if (cf_log_threshold <= 4) {
                cf_log_write(4, "Unexpected exception");
            }
        }
        ::_exit(status);
    } catch (const std::bad_alloc&) {
        // Reached when the reporting runs out of memory. A bad_alloc that caused the termination
        // is caught further in and described like other exceptions.
        cf_log_out_of_memory();
        ::_exit(21);
    } catch (...) {
        ::_exit(125);
    }
}

void cf_install_protobuf_log_handler() { google::protobuf::SetLogHandler(cf_protobuf_log_handler); }

void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    // Protobuf's error and fatal levels keep this value.
    int our_level = 4;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        our_level = 1;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        if (message.starts_with("Reading dangerously large protocol message.")) {
            return;
        }
        our_level = 3;
        break;
    default:
        break;
    }
    // With threshold 2, an info message at level 1 is dropped and a warning at level 3 is written.
    if (cf_log_threshold > our_level) {
        return;
    }
    cf_log_write(our_level, message);
}

void cf_exit(int status) {
    install_default_log_if_none();
    if (cf_log_threshold < 3) {
        cf_log_write(2, "Exit with status " + std::to_string(status) + " (" + cf_error_code_text(status) + ")");
    }
    std::exit(status);
}
