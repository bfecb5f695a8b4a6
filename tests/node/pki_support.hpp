/*
 * Shared ground for the PKI tests: fixture files generated on first use, whole-file reading and
 * writing, and a temporary directory that lasts as long as its object. Tests copy fixtures into
 * that directory before changing them, so the generated set stays intact for the others.
 */
#pragma once

#include "support/log_capture.hpp"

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
    // Initialised on first use, so the script runs once per process. If it fails, the exception
    // leaves the variable uninitialised and the next call tries again.
    static const boost::filesystem::path dir = [] {
        const boost::filesystem::path target = boost::filesystem::path(TARND_BUILD_DIR) / "test-fixtures" / "node-pki";
        const std::string command =
            "bash '" TARND_SOURCE_DIR "/tests/node/fixtures/make_pki_fixtures.sh' '" + target.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("make_pki_fixtures.sh failed");
        }
        return target;
    }();
    return dir;
}

inline std::string fixture(const char* name) { return (fixtures() / name).string(); }

inline std::string read_all(const std::string& path) {
    // A file that cannot be opened reads as an empty string, with no error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::string& path, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content can be
    // read back on return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A directory of its own for one test, removed afterwards.
class scratch_dir_t {
public:
    scratch_dir_t()
        : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tarnd-pki-%%%%%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~scratch_dir_t() {
        boost::system::error_code ignored;
        // The overload with an error code is used because a destructor must not throw.
        boost::filesystem::remove_all(path_, ignored);
    }
    // Only builds the path; nothing is created.
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

}  // namespace pki_test
