#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace google::protobuf {
class EnumValueDescriptor;
}

namespace vl {

class Error;

// A failure that carries a vl.ErrorCode number (any number: also one the enumeration does
// not declare) and a text; thrown across subsystems.
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(std::int32_t code, const std::string& text);
    // The number of `code` and the text of cf_error_text.
    explicit cf_proto_exception_t(const Error& error);

    std::int32_t code() const noexcept { return code_; }

private:
    std::int32_t code_;
};

// The value's lex text when it is present and not empty, else the value's name.
std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value);

// The text of a vl.ErrorCode number: its lex text, else its name, else the number in decimal.
std::string cf_error_code_text(std::int32_t code);

// `what` when present, else the text of `code`.
std::string cf_error_text(const Error& error);

// Null when `code` is absent or 0, else a cf_proto_exception_t built from the message.
std::exception_ptr cf_exception_from_error(const Error& error);

}  // namespace vl
