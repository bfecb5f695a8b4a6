#pragma once

#include "error.pb.h"
#include "tarnd_channel_update.pb.h"
#include "tn/channel/update/codec_support.hpp"
#include "tn/io/message_printer.hpp"
#include "tn/io/message_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tn::channel::update {

// The daemon's end of the update channel towards one client, a local update client or a
// downstream node: receives ToServer, sends FromServer. Received messages are checked and
// failures reported as by uplink_ipc_t; log lines begin with the client's name.
class client_ipc_t : public codec_support::direction_t<FromServer, ToServer> {
public:
    class delegate_t : public codec_support::chunk_delegate_t {
    public:
        virtual void on_ipc_my_zones_notification(std::vector<Zone> zones, std::vector<File> files) = 0;
        virtual void on_ipc_get_zone_index_request(std::string zone_id) = 0;
        // A message sent to the client has been written: its output has room again. Runs
        // inside the link's write handler: it may send, but must not destroy the codec.
        virtual void on_ipc_output_written() = 0;

    protected:
        ~delegate_t() = default;
    };

    // Process-wide trace settings of this side, as uplink_ipc_t's.
    static bool debug_ipc;
    static io::message_printer_t printer;

    // Receiving starts at once.
    // Receiving holds while more answers than the link's back-pressure mark are unread or
    // withheld (`set_withheld_output`). An announcement is counted before it is parsed.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);

    const std::string& name() const { return name_; }
    // What is queued for the client and not yet written, and the mark above which the
    // client's messages are not read.
    using direction_t::queued_output;
    using direction_t::set_withheld_output;
    static constexpr std::size_t output_mark = io::ipc_link_t::back_pressure_t::default_output_mark;

    void send_zone_update_notification(const std::vector<Zone>& zones);
    void send_get_zone_index_response(const std::string& zone_id, std::uint64_t revision, const File& index_file);
    void send_get_zone_index_response(const std::string& zone_id, const vl::Error& error);

private:
    void screen(const char* data, int size) override;
    void dispatch_own(ToServer& message) override;

    delegate_t* delegate_;
    std::string name_;
};

}  // namespace tn::channel::update
