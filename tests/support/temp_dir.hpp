#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

// A fresh directory that is removed with everything in it at the end of the test.
class temp_dir_t {
public:
    temp_dir_t() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnd-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;
    ~temp_dir_t() { std::filesystem::remove_all(path_); }

    const std::filesystem::path& path() const { return path_; }

    std::string write(const std::string& name, const std::string& content) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::filesystem::path path_;
};
