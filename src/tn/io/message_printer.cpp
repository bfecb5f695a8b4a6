#include "tn/io/message_printer.hpp"

#include "tn/util/hex.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <openssl/evp.h>

#include <ostream>
#include <sstream>

namespace tn::io {

namespace {

bool contains(const std::set<std::string>& names, const google::protobuf::FieldDescriptor* field) {
    return names.count(field->full_name()) != 0;
}

void write_escaped(const std::string& bytes, std::ostream& out) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        if (byte >= 0x20 && byte <= 0x7e) {
            out << static_cast<char>(byte);
        } else {
            out << "\\x" << digits[byte >> 4] << digits[byte & 0x0f];
        }
    }
}

std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

void write_bytes(const message_printer_t& filter, const google::protobuf::FieldDescriptor* field,
                 const std::string& bytes, std::ostream& out) {
    if (contains(filter.escaped_fields, field)) {
        write_escaped(bytes, out);
    } else if (!contains(filter.elided_fields, field)) {
        out << util::to_hex(bytes);
    } else if (filter.trace_content) {
        out << base64(bytes);
    } else {
        out << '(' << bytes.size() << " bytes)";
    }
}

}  // namespace

std::string print_message(const message_printer_t& filter, const google::protobuf::Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    std::ostringstream out;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        if (field->is_repeated()) {
            const int count = reflection->FieldSize(message, field);
            if (!filter.trace_content && count > 1 && contains(filter.elided_fields, field)) {
                out << field->name() << ": (" << count << " items) ";
                continue;
            }
            for (int index = 0; index < count; ++index) {
                print_field(filter, message, field, index, out) << ' ';
            }
        } else if (reflection->HasField(message, field)) {
            print_field(filter, message, field, -1, out) << ' ';
        }
    }
    std::string line = std::move(out).str();
    if (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

std::ostream& print_field(const message_printer_t& filter, const google::protobuf::Message& message,
                          const google::protobuf::FieldDescriptor* field, int index, std::ostream& out) {
    const auto* reflection = message.GetReflection();
    out << field->name() << ": ";
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        const auto& nested =
            index < 0 ? reflection->GetMessage(message, field) : reflection->GetRepeatedMessage(message, field, index);
        out << "{ " << print_message(filter, nested) << " }";
    } else if (field->type() == google::protobuf::FieldDescriptor::TYPE_BYTES) {
        std::string scratch;
        const auto& bytes = index < 0 ? reflection->GetStringReference(message, field, &scratch)
                                      : reflection->GetRepeatedStringReference(message, field, index, &scratch);
        write_bytes(filter, field, bytes, out);
    } else {
        std::string text;
        google::protobuf::TextFormat::PrintFieldValueToString(message, field, index, &text);
        out << text;
    }
    return out;
}

}  // namespace tn::io
