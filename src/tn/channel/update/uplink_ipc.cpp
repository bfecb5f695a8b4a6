#include "tn/channel/update/uplink_ipc.hpp"

#include "tn/channel/update/codec_support.hpp"

#include <utility>

namespace tn::channel::update {

namespace {

const std::string trace_prefix = "UPDATE channel uplink: ";

}  // namespace

bool uplink_ipc_t::debug_ipc = false;
io::message_printer_t uplink_ipc_t::printer = codec_support::make_printer();

uplink_ipc_t::uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : message_codec_t(std::move(stream)), delegate_(delegate) {}

void uplink_ipc_t::send_my_zones_notification(const std::vector<Zone>& zones, const std::vector<File>& files) {
    ToServer message;
    message.set_tag(ToServer::MY_ZONES_NOTIFICATION);
    message.mutable_zones()->Add(zones.begin(), zones.end());
    message.mutable_files()->Add(files.begin(), files.end());
    send(message);
}

void uplink_ipc_t::send_get_zone_index_request(const std::string& zone_id) {
    ToServer message;
    message.set_tag(ToServer::GET_ZONE_INDEX_REQUEST);
    message.set_zone_id(zone_id);
    send(message);
}

void uplink_ipc_t::send_get_file_chunk_request(const std::string& file_id, const std::vector<std::uint32_t>& chunks) {
    ToServer message;
    message.set_tag(ToServer::GET_FILE_CHUNK_REQUEST);
    message.set_file_id(file_id);
    message.mutable_chunks()->Add(chunks.begin(), chunks.end());
    send(message);
}

void uplink_ipc_t::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                const std::string& data) {
    ToServer message;
    message.set_tag(ToServer::GET_FILE_CHUNK_RESPONSE);
    message.set_file_id(file_id);
    message.set_chunk(chunk);
    message.set_data(data);
    send(message);
}

void uplink_ipc_t::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                const vl::Error& error) {
    ToServer message;
    message.set_tag(ToServer::GET_FILE_CHUNK_RESPONSE);
    message.set_file_id(file_id);
    message.set_chunk(chunk);
    *message.mutable_error() = error;
    send(message);
}

void uplink_ipc_t::send(const ToServer& message) {
    if (message_codec_t::send(message)) {
        codec_support::trace(debug_ipc, printer, trace_prefix, "<-- ", message);
    }
}

void uplink_ipc_t::dispatch(FromServer& message) {
    using codec_support::require;
    codec_support::trace(debug_ipc, printer, trace_prefix, "--> ", message);
    switch (message.tag()) {
    case FromServer::ZONE_UPDATE_NOTIFICATION:
        require(message.notifications_size() > 0);
        codec_support::require_zones(message.notifications());
        delegate_->on_ipc_zone_update_notification({message.notifications().begin(), message.notifications().end()});
        return;
    case FromServer::GET_ZONE_INDEX_RESPONSE:
        require(message.has_zone_id() && (message.has_error() || (message.has_revision() && message.has_index_file())));
        codec_support::require_zone_id(message.zone_id());
        if (message.has_index_file()) {
            codec_support::require_file_id(message.index_file().id());
        }
        if (message.has_error()) {
            delegate_->on_ipc_get_zone_index_error(std::move(*message.mutable_zone_id()), message.error());
        } else {
            delegate_->on_ipc_get_zone_index_response(std::move(*message.mutable_zone_id()), message.revision(),
                                                      message.index_file());
        }
        return;
    case FromServer::GET_FILE_CHUNK_REQUEST:
        require(message.has_file_id() && message.chunks_size() > 0);
        codec_support::require_file_id(message.file_id());
        codec_support::require_chunk_count(message.chunks_size());
        delegate_->on_ipc_get_file_chunk_request(std::move(*message.mutable_file_id()),
                                                 {message.chunks().begin(), message.chunks().end()});
        return;
    case FromServer::GET_FILE_CHUNK_RESPONSE:
        require(message.has_file_id() && message.has_chunk() && (message.has_data() || message.has_error()));
        codec_support::require_file_id(message.file_id());
        if (message.has_error()) {
            delegate_->on_ipc_get_file_chunk_error(std::move(*message.mutable_file_id()), message.chunk(),
                                                   message.error());
        } else {
            delegate_->on_ipc_get_file_chunk_response(std::move(*message.mutable_file_id()), message.chunk(),
                                                      std::move(*message.mutable_data()));
        }
        return;
    }
    codec_support::require(false);
}

void uplink_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_ipc_error(std::move(error)); }

}  // namespace tn::channel::update
