/*
 * Sizes the buffer with ByteSizeLong(), which also caches the sizes the write relies on, so the
 * message must not change in between.
 */
#include "tn/io/serialize_message.hpp"

#include <google/protobuf/message_lite.h>

namespace tn::io {

message_buffer_t serialize_message(const google::protobuf::MessageLite& message) {
    message_buffer_t buffer(static_cast<std::uint32_t>(message.ByteSizeLong()));
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(buffer.data.get()));
    return buffer;
}

}  // namespace tn::io
