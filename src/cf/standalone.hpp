#pragma once

#include <string>

// Command-line mode: help, version and dump-app-info; otherwise a pointer to the manual
// and status 1. Never returns normally; a command line that cannot be parsed throws.
[[noreturn]] void cf_run_standalone(const std::string& program, const std::string& version, int argc, char** argv);
