#pragma once

#include <string>
#include <string_view>

namespace tn::util {

// Two hexadecimal digits per byte, high nibble first, no separators.
std::string to_hex(std::string_view bytes);
std::string to_upper_hex(std::string_view bytes);

}  // namespace tn::util
