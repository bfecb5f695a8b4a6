#pragma once

// The rows of golden_bytes.txt: hand-made wire bytes of the supervisor conversation.

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

struct golden_row_t {
    std::string direction;  // "to_brannd" or "to_daemon"
    std::string text;       // protobuf text format
    std::string bytes;      // the payload
};

inline std::map<std::string, golden_row_t> read_golden_rows() {
    std::ifstream file(std::filesystem::path(TARND_SOURCE_DIR) / "tests/brannd/golden_bytes.txt");
    std::map<std::string, golden_row_t> rows;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> parts;
        boost::split(parts, line, boost::is_any_of("|"));
        for (auto& part : parts) {
            boost::trim(part);
        }
        if (parts.size() != 4) {
            ADD_FAILURE() << "bad golden row: " << line;
            continue;
        }
        boost::erase_all(parts[3], " ");
        rows[parts[1]] = {parts[0], parts[2], boost::algorithm::unhex(parts[3])};
    }
    return rows;
}

// The payload of one row, by name.
inline std::string golden_bytes(const std::string& name) {
    static const auto rows = read_golden_rows();
    const auto row = rows.find(name);
    if (row == rows.end()) {
        ADD_FAILURE() << "no golden row " << name;
        return {};
    }
    return row->second.bytes;
}
