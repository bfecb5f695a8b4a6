#pragma once

#include <string>
#include <string_view>

namespace vl::ssh::util {

// Peer-supplied text made safe for a log line: every byte outside 0x20..0x7E and the
// backslash are written as \xHH, so a peer cannot forge line breaks or terminal controls.
std::string printable(std::string_view text);

}  // namespace vl::ssh::util
