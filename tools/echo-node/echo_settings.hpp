#pragma once

#include "tn/channel/channel_descriptor.hpp"
#include "uplink.pb.h"

#include <string>

namespace echo_node {

// The echo channel carries lines of text that its clients type or tests write: 1 MiB is far
// beyond them.
constexpr std::uint32_t echo_largest_message = 1 << 20;

// What the echo channel is told by its environment, read once at start:
//   TARND_ECHO_SOCKET   the Unix socket of its local clients (required)
//   TARND_ECHO_VERSION  the protocol version it serves and asks for, "major.minor" (1.0)
//   TARND_ECHO_UPLINK   its uplink setting, a vl.Uplink in protobuf text format (none)
struct echo_settings_t {
    std::string socket_path;
    tn::channel::channel_descriptor_t descriptor;
    vl::Uplink uplink;
};

// Throws std::invalid_argument naming the variable that is missing or malformed.
echo_settings_t echo_settings_from_environment();

}  // namespace echo_node
