#pragma once

#include "tarnd_channel_update.pb.h"
#include "tn/io/message_printer.hpp"

#include <google/protobuf/message.h>

#include <string>
#include <vector>

// What the two update codecs share: their printer filter, their traces and the rule for
// messages that lack what their tag demands.
namespace tn::channel::update::codec_support {

// Chunk data shortened in both directions, no field printed as text.
io::message_printer_t make_printer();

// "<prefix><arrow><message>" at debug, when the switch is on and the log takes debug lines.
void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message);

// Throws EC_PROTOCOL_VIOLATION ("Protocol violation") unless `present`.
void require(bool present);

// The protocol's own limits, checked on every message received on either side, so that no
// peer makes the daemon keep more than a well-behaved update client would: a zone id of at
// most MAX_ZONE_ID_LENGTH bytes, a file id (also an index file's) of at most
// MAX_FILE_ID_LENGTH bytes, at most MAX_CHUNK_REQUESTS chunk numbers in one request. Each
// throws EC_PROTOCOL_VIOLATION when its value is out of bounds.
void require_zone_id(const std::string& zone_id);
void require_file_id(const std::string& file_id);
void require_chunk_count(int count);
void require_zones(const google::protobuf::RepeatedPtrField<Zone>& zones);
void require_files(const google::protobuf::RepeatedPtrField<File>& files);

}  // namespace tn::channel::update::codec_support
