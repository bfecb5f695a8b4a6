/*
 * Copies a string's bytes into a message buffer of the same length, with no terminating zero.
 */
#include "text_message.hpp"

#include <cstring>

namespace echo_node {

tn::io::message_buffer_t text_message(const std::string& text) {
    tn::io::message_buffer_t message(static_cast<std::uint32_t>(text.size()));
    std::memcpy(message.data.get(), text.data(), text.size());
    return message;
}

}  // namespace echo_node
