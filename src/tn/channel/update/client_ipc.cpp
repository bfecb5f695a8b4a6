#include "tn/channel/update/client_ipc.hpp"

#include <utility>

namespace tn::channel::update {

bool client_ipc_t::debug_ipc = false;
io::message_printer_t client_ipc_t::printer = codec_support::make_printer();

client_ipc_t::client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name)
    : direction_t(delegate, debug_ipc, printer, name + ": ", std::move(stream),
                  io::ipc_link_t::back_pressure_t{.peer_name = name, .output_mark = output_mark}),
      delegate_(delegate),
      name_(std::move(name)) {
    written = [this](const std::exception_ptr&) { delegate_->on_ipc_output_written(); };
}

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

void client_ipc_t::screen(const char* data, int size) { codec_support::require_announcement(data, size); }

void client_ipc_t::dispatch_own(ToServer& message) {
    using codec_support::require;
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
    default:
        require(false);
    }
}

}  // namespace tn::channel::update
