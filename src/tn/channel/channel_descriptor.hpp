#pragma once

#include <cstdint>
#include <string>

namespace tn::channel {

// The longest message each channel kind legitimately carries, from what its protocol puts in
// one message; a channel that announces a longer one is ended before its body is read.
// - engine: a read_file answer of the scanned file's owner, up to the framing's limit;
constexpr std::uint32_t engine_largest_message = 0x4000000;
// - file: a piece of up to 1 MiB, or an assist repeating every file the node has asked about
//   (34 bytes each: some 200,000 files);
constexpr std::uint32_t file_largest_message = 8 << 20;
// - url: one URL (browsers take up to 2 MiB) with its addresses;
constexpr std::uint32_t url_largest_message = 4 << 20;
// - update: the zones and files a node announces to its uplink, up to 8,192 zones and 32,768
//   files with ids of up to 256 bytes: about 13 MiB.
constexpr std::uint32_t update_largest_message = 16 << 20;

// One kind of channel between nodes: its SSH channel type, its protocol version and the
// longest message it carries.
struct channel_descriptor_t {
    std::string type_name;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t largest_message = engine_largest_message;  // the framing's limit
};

// The channel kinds of the system.
extern const channel_descriptor_t engine_channel;
extern const channel_descriptor_t file_channel;
extern const channel_descriptor_t url_channel;
extern const channel_descriptor_t update_channel;

// The major version, a full stop and the minor version ("3.2").
std::string format_version(const channel_descriptor_t& descriptor);

}  // namespace tn::channel
