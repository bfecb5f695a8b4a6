#pragma once

#include <cstdint>
#include <string>

namespace tn::channel {

// One kind of channel between nodes: its SSH channel type and its protocol version.
struct channel_descriptor_t {
    std::string type_name;
    std::uint32_t major;
    std::uint32_t minor;
};

// The channel kinds of the system.
extern const channel_descriptor_t engine_channel;
extern const channel_descriptor_t file_channel;
extern const channel_descriptor_t url_channel;
extern const channel_descriptor_t update_channel;

// The major version, a full stop and the minor version ("3.2").
std::string format_version(const channel_descriptor_t& descriptor);

}  // namespace tn::channel
