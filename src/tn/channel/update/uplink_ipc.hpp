#pragma once

#include "error.pb.h"
#include "tarnd_channel_update.pb.h"
#include "tn/channel/update/codec_support.hpp"
#include "tn/io/message_printer.hpp"
#include "tn/io/message_stream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tn::channel::update {

// This node's end of the update channel towards its uplink node: sends ToServer, receives
// FromServer, checks each received message for what its tag demands and hands it on to the
// delegate. The first failure (of the link, a frame that does not parse, missing content,
// an exception from the delegate) destroys the link and reaches the delegate once through
// `on_ipc_error`; sends after that do nothing. The owner may destroy the codec from inside
// any delegate operation.
class uplink_ipc_t : public codec_support::direction_t<ToServer, FromServer> {
public:
    class delegate_t : public codec_support::chunk_delegate_t {
    public:
        virtual void on_ipc_zone_update_notification(std::vector<Zone> zones) = 0;
        virtual void on_ipc_get_zone_index_response(std::string zone_id, std::uint64_t revision, File index_file) = 0;
        virtual void on_ipc_get_zone_index_error(std::string zone_id, vl::Error error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Process-wide trace settings of this side, written by the update service's reload:
    // with `debug_ipc` on, every message sent and received is logged at debug through
    // `printer`.
    static bool debug_ipc;
    static io::message_printer_t printer;

    // Receiving starts at once.
    uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream);

    void send_my_zones_notification(const std::vector<Zone>& zones, const std::vector<File>& files);
    void send_get_zone_index_request(const std::string& zone_id);

private:
    void dispatch_own(FromServer& message) override;

    delegate_t* delegate_;
};

}  // namespace tn::channel::update
