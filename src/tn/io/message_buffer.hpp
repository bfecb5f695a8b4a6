#pragma once

#include <cstdint>
#include <memory>

namespace tn::io {

// One serialised message, owned.
struct message_buffer_t {
    message_buffer_t() = default;
    explicit message_buffer_t(std::uint32_t byte_count)
        : data(std::make_unique_for_overwrite<char[]>(byte_count)), size(byte_count) {}

    std::unique_ptr<char[]> data;
    std::uint32_t size = 0;
};

}  // namespace tn::io
