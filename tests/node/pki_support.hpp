#pragma once

#include "tn/util/log.hpp"

#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pki_test {

// Keys and certificates made with the openssl command line by fixtures/make_pki_fixtures.sh,
// once per build tree.
inline const boost::filesystem::path& fixtures() {
    static const boost::filesystem::path dir = [] {
        const boost::filesystem::path target = boost::filesystem::path(TARND_BUILD_DIR) / "test-fixtures" / "node-pki";
        const std::string command = "bash '" TARND_SOURCE_DIR "/tests/node/fixtures/make_pki_fixtures.sh' '" +
                                    target.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("make_pki_fixtures.sh failed");
        }
        return target;
    }();
    return dir;
}

inline std::string fixture(const char* name) { return (fixtures() / name).string(); }

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A directory of its own for one test, removed afterwards.
class scratch_dir_t {
public:
    scratch_dir_t() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tarnd-pki-%%%%%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~scratch_dir_t() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

// Every line of the daemon's log while it lives.
class log_capture_t {
public:
    log_capture_t() {
        tn::util::log_threshold = 0;
        tn::util::log_sink = [this](tn::util::log_level_t level, const std::string& text) {
            lines_.emplace_back(level, text);
        };
    }
    ~log_capture_t() { tn::util::log_sink = nullptr; }

    void clear() { lines_.clear(); }
    const std::vector<std::pair<tn::util::log_level_t, std::string>>& lines() const { return lines_; }

    // Every line, for failure messages.
    std::string dump() const {
        std::string text;
        for (const auto& [level, line] : lines_) {
            text += std::to_string(static_cast<int>(level)) + " " + line + "\n";
        }
        return text;
    }

    // The lines at `level` that contain `part`.
    int count(tn::util::log_level_t level, const std::string& part) const {
        int n = 0;
        for (const auto& [line_level, text] : lines_) {
            n += line_level == level && text.find(part) != std::string::npos;
        }
        return n;
    }

private:
    std::vector<std::pair<tn::util::log_level_t, std::string>> lines_;
};

}  // namespace pki_test
