#include "tn/channel/update/uplink_ipc.hpp"

#include <utility>

namespace tn::channel::update {

namespace {

const std::string trace_prefix = "UPDATE channel uplink: ";

}  // namespace

bool uplink_ipc_t::debug_ipc = false;
io::message_printer_t uplink_ipc_t::printer = codec_support::make_printer();

uplink_ipc_t::uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream)
    : direction_t(delegate, debug_ipc, printer, trace_prefix, std::move(stream)), delegate_(delegate) {}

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

void uplink_ipc_t::dispatch_own(FromServer& message) {
    using codec_support::require;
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
    default:
        require(false);
    }
}

}  // namespace tn::channel::update
