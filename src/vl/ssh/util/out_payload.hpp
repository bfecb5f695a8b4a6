#pragma once

#include <openssl/bn.h>

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::ssh::util {

// Writers of the SSH wire types (RFC 4251 section 5), appending to a payload under
// construction. Integers go out big-endian.
void write_byte(std::string& payload, std::uint8_t value);
void write_boolean(std::string& payload, bool value);
void write_uint32(std::string& payload, std::uint32_t value);
void write_string(std::string& payload, std::string_view bytes);
void write_string(std::string& payload, boost::asio::const_buffer bytes);
// Returns the position of the copied bytes inside the payload.
std::size_t write_string(std::string& payload, const void* data, std::size_t size);
void write_raw(std::string& payload, std::string_view bytes);
void write_raw(std::string& payload, boost::asio::const_buffer bytes);
void write_raw(std::string& payload, const void* data, std::size_t size);
void write_mpint(std::string& payload, const BIGNUM* value);

// Copies the first `length` bytes of `body` to `out`; returns the end of the copy.
char* copy_gathered(char* out, const std::vector<boost::asio::const_buffer>& body, std::size_t length);
// `head` followed by the first `length` bytes of `body`, as one payload.
std::string gathered_payload(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                             std::size_t length);

// The finished payload, moved out (or copied from a payload that is kept).
inline std::string take_payload(std::string& payload) { return std::move(payload); }
inline std::string take_payload(const std::string& payload) { return payload; }

}  // namespace vl::ssh::util
