#pragma once

#include "tn/io/message_buffer.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace tn::io {

// The wire bytes of a protobuf message, exactly ByteSizeLong() of them.
message_buffer_t serialize_message(const google::protobuf::MessageLite& message);

}  // namespace tn::io
