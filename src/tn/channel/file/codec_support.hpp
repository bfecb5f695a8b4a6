#pragma once

#include "tn/io/message_printer.hpp"

#include <google/protobuf/message.h>

#include <string>

// What the two file channel codecs share: their traces and their answer to a kind they do not
// accept.
namespace tn::channel::file::codec_support {

// File data shown by its length only; the SHA-1s as hexadecimal.
io::message_printer_t make_printer();

// "<prefix><arrow><message>" at debug, when the switch is on and the log takes debug lines.
void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message);

// A kind the receiving side does not accept, or none.
[[noreturn]] void unexpected_message();

}  // namespace tn::channel::file::codec_support
