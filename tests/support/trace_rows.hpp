#pragma once

// The cases of the codecs' trace tests: the trace switch, the log's threshold, and whether the
// messages are traced (only with the switch on and debug lines taken).

#include "tn/util/log.hpp"

#include <string>
#include <vector>

struct trace_row_t {
    bool debug_ipc;
    tn::util::log_level_t threshold;
    bool traced;

    std::string name() const {
        return std::string(debug_ipc ? "on" : "off") + " at level " + std::to_string(static_cast<int>(threshold));
    }
};

inline const std::vector<trace_row_t>& trace_rows() {
    using level_t = tn::util::log_level_t;
    static const std::vector<trace_row_t> rows = {
        {true, level_t::debug, true},   {false, level_t::debug, false}, {true, level_t::info, false},
        {true, level_t::notice, false}, {false, level_t::info, false},
    };
    return rows;
}
