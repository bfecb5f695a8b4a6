/*
 * Implements the half of an update codec that does not depend on its direction, together with the
 * limit checks and tracing it uses. A received message enters through `dispatch`, which traces it,
 * checks a chunk message and moves its contents to the delegate; other tags go to `dispatch_own`.
 * The `require` functions report a breach by throwing, so the delegate is not called for a chunk
 * message that fails a check. Outgoing chunk messages are built by the `send_` methods and meet in
 * `send`, which queues before it traces.
 */
#include "tn/channel/update/codec_support.hpp"

#include "cf/error.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <utility>

namespace tn::channel::update::codec_support {

// Fields are named in full, package and message included. Both message types are listed because a
// codec prints one type when sending and the other when receiving, with the same printer.
io::message_printer_t make_printer() {
    io::message_printer_t printer;
    printer.elided_fields = {"tn.channel.update.ToServer.data", "tn.channel.update.FromServer.data"};
    return printer;
}

void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message) {
    // Both conditions are tested before `print_message` runs, so a message is not rendered when no
    // log line would come of it.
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

void require_chunk_data(const std::string& data) { require(data.size() <= CHUNK_SIZE); }

// The index file is optional, so its id is checked only where one is present. The first breach
// throws and the remaining zones are not looked at.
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

// Walks the top-level fields only: `SkipField` passes over a zone or file as a block, so no
// message objects are built before the counts are known. With `max_announced_zones` at 4096, a
// frame with 4096 zones passes and one with 4097 throws.
void require_announcement(const char* data, int size) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(data), size);
    int zones = 0;
    int files = 0;
    // `ReadTag` returns 0 at the end of the input and also on a malformed tag, so either one ends
    // the loop.
    while (const std::uint32_t tag = input.ReadTag()) {
        const int field = google::protobuf::internal::WireFormatLite::GetTagFieldNumber(tag);
        // Counted before the skip, so an entry whose body is cut short still counts, and the
        // limits are applied below to whatever was read up to that point. Each counted entry takes
        // at least one byte of the frame, so the counters cannot exceed `size`.
        zones += field == ToServer::kZonesFieldNumber ? 1 : 0;
        files += field == ToServer::kFilesFieldNumber ? 1 : 0;
        if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) {
            break;
        }
    }
    require(zones <= max_announced_zones && files <= max_announced_files);
}

namespace {

// A GET_FILE_CHUNK_RESPONSE for `chunk` of `file_id`, without its data or error yet.
template <class message_t>
message_t chunk_response(const std::string& file_id, std::uint32_t chunk) {
    message_t message;
    message.set_tag(message_t::GET_FILE_CHUNK_RESPONSE);
    message.set_file_id(file_id);
    message.set_chunk(chunk);
    return message;
}

}  // namespace

template <class sent_t, class received_t>
direction_t<sent_t, received_t>::direction_t(chunk_delegate_t* delegate, const bool& debug_ipc,
                                             const io::message_printer_t& printer, std::string trace_prefix,
                                             std::unique_ptr<io::message_stream_t> stream,
                                             std::optional<io::ipc_link_t::back_pressure_t> back_pressure)
    : io::message_codec_t<sent_t, received_t>(std::move(stream), std::move(back_pressure)),
      delegate_(delegate),
      debug_ipc_(debug_ipc),
      printer_(printer),
      trace_prefix_(std::move(trace_prefix)) {}

// Neither an empty list nor one longer than MAX_CHUNK_REQUESTS is caught here, yet the receiving
// `dispatch` refuses both as protocol violations. Callers must keep to that range.
template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::send_get_file_chunk_request(const std::string& file_id,
                                                                  const std::vector<std::uint32_t>& chunks) {
    sent_t message;
    message.set_tag(sent_t::GET_FILE_CHUNK_REQUEST);
    message.set_file_id(file_id);
    message.mutable_chunks()->Add(chunks.begin(), chunks.end());
    send(message);
}

template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                                   std::string data) {
    sent_t message = chunk_response<sent_t>(file_id, chunk);
    message.set_data(std::move(data));
    send(message);
}

template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                                   const vl::Error& error) {
    sent_t message = chunk_response<sent_t>(file_id, chunk);
    *message.mutable_error() = error;
    send(message);
}

template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::send(const sent_t& message) {
    // Qualified because this class's `send` hides the base's. The trace depends on the result, so
    // a message the base did not accept leaves no line in the log.
    if (io::message_codec_t<sent_t, received_t>::send(message, written)) {
        trace(debug_ipc_, printer_, trace_prefix_, "<-- ", message);
    }
}

template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::dispatch(received_t& message) {
    // Traced before the checks, so a message that is then refused is still in the log, and before
    // the moves below empty its fields.
    trace(debug_ipc_, printer_, trace_prefix_, "--> ", message);
    switch (message.tag()) {
    case received_t::GET_FILE_CHUNK_REQUEST:
        require(message.has_file_id() && message.chunks_size() > 0);
        require_file_id(message.file_id());
        require_chunk_count(message.chunks_size());
        delegate_->on_ipc_get_file_chunk_request(std::move(*message.mutable_file_id()),
                                                 {message.chunks().begin(), message.chunks().end()});
        return;
    case received_t::GET_FILE_CHUNK_RESPONSE:
        require(message.has_file_id() && message.has_chunk() && (message.has_data() || message.has_error()));
        require_file_id(message.file_id());
        require_chunk_data(message.data());
        // The error is looked at first: an answer that carries both an error and data is delivered
        // as an error, and its data is dropped.
        if (message.has_error()) {
            delegate_->on_ipc_get_file_chunk_error(std::move(*message.mutable_file_id()), message.chunk(),
                                                   message.error());
        } else {
            delegate_->on_ipc_get_file_chunk_response(std::move(*message.mutable_file_id()), message.chunk(),
                                                      std::move(*message.mutable_data()));
        }
        return;
    default:
        dispatch_own(message);
    }
}

template <class sent_t, class received_t>
void direction_t<sent_t, received_t>::on_codec_error(std::exception_ptr error) {
    delegate_->on_ipc_error(std::move(error));
}

// The member definitions are in this .cpp and the header declares these two pairings `extern
// template`, so users link against the instantiations made here. Another pairing of message types
// would need its own line in both places.
template class direction_t<FromServer, ToServer>;
template class direction_t<ToServer, FromServer>;

}  // namespace tn::channel::update::codec_support
