#pragma once

#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// Builds a test message from a number and fields: integers become uint32, strings SSH
// strings, booleans one byte; `raw_t` is appended as it is.
struct raw_t {
    std::string bytes;
};
using field_t = std::variant<std::uint32_t, std::string, bool, raw_t>;

inline std::string message(std::uint8_t number, std::initializer_list<field_t> fields = {}) {
    std::string payload;
    vl::ssh::util::write_byte(payload, number);
    for (const auto& field : fields) {
        if (const auto* value = std::get_if<std::uint32_t>(&field)) {
            vl::ssh::util::write_uint32(payload, *value);
        } else if (const auto* text = std::get_if<std::string>(&field)) {
            vl::ssh::util::write_string(payload, *text);
        } else if (const auto* flag = std::get_if<bool>(&field)) {
            vl::ssh::util::write_boolean(payload, *flag);
        } else {
            vl::ssh::util::write_raw(payload, std::get<raw_t>(field).bytes);
        }
    }
    return payload;
}

// A reader over a sent payload that has already consumed its message number.
inline vl::ssh::util::in_payload_t fields_of(const std::string& payload) {
    vl::ssh::util::in_payload_t in(payload.data(), payload.size());
    in.read_byte();
    return in;
}
