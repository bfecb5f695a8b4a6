#pragma once

// Readable stand-ins for SHA-1s in the file channel's tests: a short name padded with '.' to
// the 20 bytes a SHA-1 has, and back.
#include "tn/util/hex.hpp"

#include <cstddef>
#include <string>

inline constexpr std::size_t sha1_name_size = 20;

inline std::string sha1_of_name(const std::string& name) {
    return name.size() >= sha1_name_size ? name : name + std::string(sha1_name_size - name.size(), '.');
}

inline std::string name_of_sha1(const std::string& sha1) { return sha1.substr(0, sha1.find_last_not_of('.') + 1); }

// The name's SHA-1 as the daemon logs it.
inline std::string sha1_name_hex(const std::string& name) { return tn::util::to_hex(sha1_of_name(name)); }
