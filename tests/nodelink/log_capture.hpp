#pragma once

#include "tn/util/log.hpp"

#include <algorithm>
#include <string>
#include <vector>

// Collects the daemon's log lines, every level, while it lives.
class log_capture_t {
public:
    log_capture_t() {
        tn::util::log_threshold = 0;
        tn::util::log_sink = [this](tn::util::log_level_t level, const std::string& text) {
            lines.push_back(std::to_string(static_cast<int>(level)) + " " + text);
        };
    }
    ~log_capture_t() { tn::util::log_sink = nullptr; }

    // Lines as "<level number> <text>", e.g. "1 Link store: new link: x".
    std::vector<std::string> lines;

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    void clear() { lines.clear(); }
};
