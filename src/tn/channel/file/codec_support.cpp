/*
 * Builds the printer that leaves out a piece's bytes, writes the codecs' debug traces with it, and
 * throws on a message kind they reject.
 */
#include "tn/channel/file/codec_support.hpp"

#include "tn/util/log.hpp"

#include <stdexcept>

namespace tn::channel::file::codec_support {

io::message_printer_t make_printer() {
    io::message_printer_t printer;
    printer.elided_fields = {"tn.channel.file.File.Buffer.data"};
    return printer;
}

void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message) {
    // Both conditions come before the printing, so a dropped trace costs no formatting.
    if (debug_ipc && util::log_enabled(util::log_level_t::debug)) {
        util::log_debug(prefix, arrow, io::print_message(printer, message));
    }
}

void unexpected_message() { throw std::runtime_error("Unexpected message"); }

}  // namespace tn::channel::file::codec_support
