#include "tn/channel/update/client_ipc.hpp"

#include "tn/channel/update/codec_support.hpp"

#include <utility>

namespace tn::channel::update {

bool client_ipc_t::debug_ipc = false;
io::message_printer_t client_ipc_t::printer = codec_support::make_printer();

client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : message_codec_t(std::move(stream), io::ipc_link_t::back_pressure_t{name}),
      delegate_(delegate),
      name_(std::move(name)) {}

void client_ipc_t::send_zone_update_notification(const std::vector<Zone>& zones) {
    FromServer message;
    message.set_tag(FromServer::ZONE_UPDATE_NOTIFICATION);
    message.mutable_notifications()->Add(zones.begin(), zones.end());
    send(message);
}

void client_ipc_t::send_get_zone_index_response(const std::string& zone_id, std::uint64_t revision,
                                                const File& index_file) {
    FromServer message;
    message.set_tag(FromServer::GET_ZONE_INDEX_RESPONSE);
    message.set_zone_id(zone_id);
    message.set_revision(revision);
    *message.mutable_index_file() = index_file;
    send(message);
}

void client_ipc_t::send_get_zone_index_response(const std::string& zone_id, const vl::Error& error) {
    FromServer message;
    message.set_tag(FromServer::GET_ZONE_INDEX_RESPONSE);
    message.set_zone_id(zone_id);
    *message.mutable_error() = error;
    send(message);
}

void client_ipc_t::send_get_file_chunk_request(const std::string& file_id, const std::vector<std::uint32_t>& chunks) {
    FromServer message;
    message.set_tag(FromServer::GET_FILE_CHUNK_REQUEST);
    message.set_file_id(file_id);
    message.mutable_chunks()->Add(chunks.begin(), chunks.end());
    send(message);
}

void client_ipc_t::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                const std::string& data) {
    FromServer message;
    message.set_tag(FromServer::GET_FILE_CHUNK_RESPONSE);
    message.set_file_id(file_id);
    message.set_chunk(chunk);
    message.set_data(data);
    send(message);
}

void client_ipc_t::send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk,
                                                const vl::Error& error) {
    FromServer message;
    message.set_tag(FromServer::GET_FILE_CHUNK_RESPONSE);
    message.set_file_id(file_id);
    message.set_chunk(chunk);
    *message.mutable_error() = error;
    send(message);
}

void client_ipc_t::send(const FromServer& message) {
    if (message_codec_t::send(message)) {
        codec_support::trace(debug_ipc, printer, name_ + ": ", "<-- ", message);
    }
}

void client_ipc_t::dispatch(ToServer& message) {
    using codec_support::require;
    codec_support::trace(debug_ipc, printer, name_ + ": ", "--> ", message);
    switch (message.tag()) {
    case ToServer::MY_ZONES_NOTIFICATION:
        codec_support::require_zones(message.zones());
        codec_support::require_files(message.files());
        delegate_->on_ipc_my_zones_notification({message.zones().begin(), message.zones().end()},
                                                {message.files().begin(), message.files().end()});
        return;
    case ToServer::GET_ZONE_INDEX_REQUEST:
        require(message.has_zone_id());
        codec_support::require_zone_id(message.zone_id());
        delegate_->on_ipc_get_zone_index_request(std::move(*message.mutable_zone_id()));
        return;
    case ToServer::GET_FILE_CHUNK_REQUEST:
        require(message.has_file_id() && message.chunks_size() > 0);
        codec_support::require_file_id(message.file_id());
        codec_support::require_chunk_count(message.chunks_size());
        delegate_->on_ipc_get_file_chunk_request(std::move(*message.mutable_file_id()),
                                                 {message.chunks().begin(), message.chunks().end()});
        return;
    case ToServer::GET_FILE_CHUNK_RESPONSE:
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
    require(false);
}

void client_ipc_t::on_codec_error(std::exception_ptr error) { delegate_->on_ipc_error(std::move(error)); }

}  // namespace tn::channel::update
