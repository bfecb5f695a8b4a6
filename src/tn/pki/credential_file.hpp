#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tn::pki {

// The largest certificate or CA file that is read: 1 MiB.
constexpr std::size_t credential_file_limit = 1048576;

// The whole content of a certificate or CA file. Throws boost::filesystem::filesystem_error
// naming the failed operation ("open", "size" or "read"), the system error and the path, or
// std::runtime_error "File is too large: " / "File was changed: " and the quoted path.
std::vector<char> read_credential_file(const std::string& path);

}  // namespace tn::pki
