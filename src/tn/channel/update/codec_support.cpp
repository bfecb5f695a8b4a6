#include "tn/channel/update/codec_support.hpp"

#include "cf/error.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

namespace tn::channel::update::codec_support {

io::message_printer_t make_printer() {
    io::message_printer_t printer;
    printer.elided_fields = {"tn.channel.update.ToServer.data", "tn.channel.update.FromServer.data"};
    return printer;
}

void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message) {
    if (debug_ipc && util::log_enabled(util::log_level_t::debug)) {
        util::log_debug(prefix, arrow, io::print_message(printer, message));
    }
}

void require(bool present) {
    if (!present) {
        throw util::exception_t(cf_make_error_code(vl::EC_PROTOCOL_VIOLATION));
    }
}

void require_zone_id(const std::string& zone_id) { require(zone_id.size() <= MAX_ZONE_ID_LENGTH); }

void require_file_id(const std::string& file_id) { require(file_id.size() <= MAX_FILE_ID_LENGTH); }

void require_chunk_count(int count) { require(count <= MAX_CHUNK_REQUESTS); }

void require_zones(const google::protobuf::RepeatedPtrField<Zone>& zones) {
    for (const Zone& zone : zones) {
        require_zone_id(zone.id());
        if (zone.has_index_file()) {
            require_file_id(zone.index_file().id());
        }
    }
}

void require_files(const google::protobuf::RepeatedPtrField<File>& files) {
    for (const File& file : files) {
        require_file_id(file.id());
    }
}

}  // namespace tn::channel::update::codec_support
