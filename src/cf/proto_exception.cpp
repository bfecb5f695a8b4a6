/*
 * Converts vl.Error messages to C++ exceptions and finds a readable text for them. The text
 * functions fall back from one to the next, so an undeclared code still gets a text, its decimal
 * number.
 */
#include "cf/proto_exception.hpp"

#include "annotation.pb.h"
#include "error.pb.h"

#include <google/protobuf/descriptor.h>

namespace vl {

cf_proto_exception_t::cf_proto_exception_t(std::int32_t code, const std::string& text)
    : std::runtime_error(text), code_(code) {}

cf_proto_exception_t::cf_proto_exception_t(const Error& error)
    : cf_proto_exception_t(error.code(), cf_error_text(error)) {}

std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value) {
    // GetExtension gives the default text when the option is unset, so one test covers both absent
    // and empty.
    const auto& text = value->options().GetExtension(vl::lex);
    return text.empty() ? value->name() : text;
}

std::string cf_error_code_text(std::int32_t code) {
    if (const auto* value = ErrorCode_descriptor()->FindValueByNumber(code)) {
        return cf_enum_value_text(value);
    }
    return std::to_string(code);
}

std::string cf_error_text(const Error& error) {
    // Presence decides, not content: a `what` that is set but empty is returned as it is.
    return error.has_what() ? error.what() : cf_error_code_text(error.code());
}

std::exception_ptr cf_exception_from_error(const Error& error) {
    // A message with only `what` set counts as no error, and its text is dropped.
    if (!error.has_code() || error.code() == 0) {
        return nullptr;
    }
    return std::make_exception_ptr(cf_proto_exception_t(error));
}

}  // namespace vl
