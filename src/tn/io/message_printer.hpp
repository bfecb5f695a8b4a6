#pragma once

#include <iosfwd>
#include <set>
#include <string>

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace tn::io {

// The filter of one protocol's debug traces. Field names are protobuf's full names
// ("package.Message.field").
struct message_printer_t {
    // Bytes fields summarised as a byte count; repeated ones counted instead of printed
    // when they hold more than one element.
    std::set<std::string> elided_fields;
    // Bytes fields printed as text, other bytes as "\x" and two hexadecimal digits.
    std::set<std::string> escaped_fields;
    // Elided bytes print in base64 and elided repeated fields print every element.
    bool trace_content = false;
};

// The message as one line of "name: value" items separated by single blanks, nested
// messages in braces; fields in declaration order, extensions and unknown fields left out.
std::string print_message(const message_printer_t& filter, const google::protobuf::Message& message);

// One "name: value" item; `index` is the element of a repeated field, -1 for any other.
std::ostream& print_field(const message_printer_t& filter, const google::protobuf::Message& message,
                          const google::protobuf::FieldDescriptor* field, int index, std::ostream& out);

}  // namespace tn::io
