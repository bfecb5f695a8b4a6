#pragma once

#include "cf/log.hpp"

#include <string>

// Syslog: no level names, priorities by level.
class cf_syslog_log_t : public cf_log_t {
public:
    cf_syslog_log_t(std::string ident, int facility, cf_line_callback_t line, cf_line_callback_t prefixed_line);
    ~cf_syslog_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int id, const std::string& text) override;
    void out_of_memory() override;

private:
    int facility_;
    std::string ident_;  // openlog keeps a pointer to it
};

// Standard error without time stamps.
class cf_console_log_t : public cf_log_t {
public:
    using cf_log_t::cf_log_t;

    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int id, const std::string& text) override;
    void out_of_memory() override;
};

// A descriptor (a log file, or standard error) with time stamps and the process id.
class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(int fd, bool owns_fd, cf_line_callback_t line, cf_line_callback_t prefixed_line);
    ~cf_file_log_t() override;

    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int id, const std::string& text) override;
    void out_of_memory() override;

private:
    void write_locked(const std::string& line);

    int fd_;
    bool owns_fd_;
    int pid_;
};

// The syslog priority of a level.
int cf_syslog_priority(int level);
