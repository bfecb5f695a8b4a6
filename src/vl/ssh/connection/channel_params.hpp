#pragma once

#include <cstdint>
#include <string>

namespace vl::ssh::connection {

// What one side announces for a channel: how much the peer may send before a window adjust,
// and the largest data block it accepts in one message.
class channel_params_t {
public:
    static constexpr std::uint32_t default_window_size = 196'608;
    static constexpr std::uint32_t default_max_packet_size = 49'152;

    std::uint32_t window_size() const { return window_size_; }
    std::uint32_t max_packet_size() const { return max_packet_size_; }
    void set_window_size(std::uint32_t size) { window_size_ = size; }
    void set_max_packet_size(std::uint32_t size) { max_packet_size_ = size; }

private:
    std::uint32_t window_size_ = default_window_size;
    std::uint32_t max_packet_size_ = default_max_packet_size;
};

// What `connection_t::open_channel` sends: the type, the type-specific bytes appended after
// the fixed fields of SSH_MSG_CHANNEL_OPEN, and the local parameters offered.
struct channel_open_request_t {
    std::string type;
    std::string data;
    channel_params_t params;
};

}  // namespace vl::ssh::connection
