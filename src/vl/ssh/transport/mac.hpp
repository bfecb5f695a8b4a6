#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl::ssh::transport {

// Message authentication code of one direction (RFC 4253 section 6.4).
class mac_t {
public:
    virtual ~mac_t() = default;
    // MAC bytes that follow each packet on the wire; never more than `max_length`.
    virtual std::size_t length() const = 0;
    // Writes the `length()` bytes of the MAC of the sequence number (4 bytes, big-endian)
    // followed by the data to `out`, which may be where the packet continues.
    virtual void sign(std::uint32_t sequence_number, const void* data, std::size_t size, void* out) = 0;

    // The same MAC as a string.
    std::string compute(std::uint32_t sequence_number, const void* data, std::size_t size) {
        std::string out(length(), '\0');
        sign(sequence_number, data, size, out.data());
        return out;
    }

    static constexpr std::size_t max_length = 64;
};

// Compares a computed MAC with a received one in time that does not depend on where they
// differ.
bool macs_equal(std::string_view computed, std::string_view received);

}  // namespace vl::ssh::transport
