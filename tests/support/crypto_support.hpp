#pragma once

// What the cryptography and transport tests share: a shell command's output, hex test
// vectors, whole files, the keys and certificates of tests/ssh_crypto/fixtures, and scratch
// folders.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ssh_crypto_test {

struct command_result_t {
    int status;
    std::string output;
};

// Runs a shell command and collects its standard output.
inline command_result_t run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen failed: " + command);
    }
    std::string output;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;  // blanks and line breaks of copied test vectors
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// This folder of the source tree.
inline std::filesystem::path test_source_dir() {
    return std::filesystem::path(TARND_SOURCE_DIR) / "tests" / "ssh_crypto";
}

// The build tree the tests belong to.
inline std::filesystem::path build_dir() { return TARND_BUILD_DIR; }

// Keys and certificates made by fixtures/make_fixtures.sh, once per build tree.
inline std::filesystem::path fixtures() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path target = build_dir() / "ssh_crypto_fixtures";
        const auto result = run("bash '" + (test_source_dir() / "fixtures" / "make_fixtures.sh").string() + "' '" +
                                target.string() + "'");
        if (result.status != 0) {
            throw std::runtime_error("make_fixtures.sh failed");
        }
        return target;
    }();
    return dir;
}

// A fresh directory for one test's files.
inline std::filesystem::path scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ssh_crypto.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

inline std::string python() { return environment("PYTHON3", "/usr/bin/python3"); }

}  // namespace ssh_crypto_test
