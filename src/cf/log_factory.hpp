#pragma once

#include "cf/log.hpp"
#include "log.pb.h"

#include <memory>

// The in-house level of a configured vl::LogLevel.
int cf_log_level_from_config(int level);

// The syslog facility of a configured vl::Log::LogFacility.
int cf_syslog_facility(int facility);

// The back-end a log configuration asks for; empty for the type AUTO. Every line is also
// copied to the descriptor of COM_VELTO_ADD_LOG_PIPE, unless the log is standard error.
std::shared_ptr<cf_log_t> cf_make_log(const vl::Log& config, cf_line_callback_t line, cf_line_callback_t prefixed_line);

// Standard error, for lines written before any configuration.
std::shared_ptr<cf_log_t> cf_make_default_log();
