/*
 * Passes the finished text to std::runtime_error, which keeps its own copy.
 */
#include "tn/io/protobuf_parse_error.hpp"

namespace tn::io {

protobuf_parse_error_t::protobuf_parse_error_t(const std::string& type_name)
    : std::runtime_error(type_name + ": invalid message format") {}

}  // namespace tn::io
