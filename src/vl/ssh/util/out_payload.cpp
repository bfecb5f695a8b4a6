#include "vl/ssh/util/out_payload.hpp"

#include "vl/ssh/util/bignum.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vl::ssh::util {

void write_byte(std::string& payload, std::uint8_t value) { payload.push_back(static_cast<char>(value)); }

void write_boolean(std::string& payload, bool value) { write_byte(payload, value ? 1 : 0); }

void write_uint32(std::string& payload, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    payload.append(bytes, sizeof bytes);
}

void write_string(std::string& payload, std::string_view bytes) { write_string(payload, bytes.data(), bytes.size()); }

void write_string(std::string& payload, boost::asio::const_buffer bytes) {
    write_string(payload, bytes.data(), bytes.size());
}

std::size_t write_string(std::string& payload, const void* data, std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("SSH string longer than 4 GiB");
    }
    write_uint32(payload, static_cast<std::uint32_t>(size));
    const std::size_t position = payload.size();
    write_raw(payload, data, size);
    return position;
}

void write_raw(std::string& payload, std::string_view bytes) { payload.append(bytes); }

void write_raw(std::string& payload, boost::asio::const_buffer bytes) {
    write_raw(payload, bytes.data(), bytes.size());
}

void write_raw(std::string& payload, const void* data, std::size_t size) {
    if (size != 0) {
        payload.append(static_cast<const char*>(data), size);
    }
}

void write_mpint(std::string& payload, const BIGNUM* value) { append_mpint(value, payload); }

char* copy_gathered(char* out, const std::vector<boost::asio::const_buffer>& body, std::size_t length) {
    for (const auto& buffer : body) {
        if (length == 0) {
            break;
        }
        const std::size_t piece = std::min(length, buffer.size());
        std::memcpy(out, buffer.data(), piece);
        out += piece;
        length -= piece;
    }
    return out;
}

std::string gathered_payload(std::string_view head, const std::vector<boost::asio::const_buffer>& body,
                             std::size_t length) {
    std::string payload(head.size() + length, '\0');
    std::copy(head.begin(), head.end(), payload.begin());
    payload.resize(
        static_cast<std::size_t>(copy_gathered(payload.data() + head.size(), body, length) - payload.data()));
    return payload;
}

}  // namespace vl::ssh::util
