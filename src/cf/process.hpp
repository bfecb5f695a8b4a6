#pragma once

#include <google/protobuf/stubs/logging.h>

#include <string>

// Process-level plumbing of the suite's programs.

void cf_install_terminate_handler();
[[noreturn]] void cf_terminate_handler();

void cf_install_protobuf_log_handler();
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);

// Logs the exit status in words and exits through the exit-time handlers.
[[noreturn]] void cf_exit(int status);
