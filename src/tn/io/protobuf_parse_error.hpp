#pragma once

#include <stdexcept>
#include <string>

namespace tn::io {

// A received message that does not parse; the text is the message's full type name and
// ": invalid message format".
class protobuf_parse_error_t : public std::runtime_error {
public:
    explicit protobuf_parse_error_t(const std::string& type_name);
};

}  // namespace tn::io
