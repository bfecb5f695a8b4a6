#pragma once

#include "tn/io/message_buffer.hpp"

#include <string>

namespace echo_node {

// The echo channel's messages are plain text.
tn::io::message_buffer_t text_message(const std::string& text);

}  // namespace echo_node
