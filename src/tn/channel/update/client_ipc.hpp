#pragma once

#include "error.pb.h"
#include "tarnd_channel_update.pb.h"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_printer.hpp"
#include "tn/io/message_stream.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace tn::channel::update {

// The daemon's end of the update channel towards one client, a local update client or a
// downstream node: receives ToServer, sends FromServer. Received messages are checked and
// failures reported as by uplink_ipc_t; log lines begin with the client's name.
class client_ipc_t : public io::message_codec_t<FromServer, ToServer> {
public:
    class delegate_t {
    public:
        virtual void on_ipc_my_zones_notification(std::vector<Zone> zones, std::vector<File> files) = 0;
        virtual void on_ipc_get_zone_index_request(std::string zone_id) = 0;
        virtual void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) = 0;
        virtual void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) = 0;
        virtual void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) = 0;
        virtual void on_ipc_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Process-wide trace settings of this side, as uplink_ipc_t's.
    static bool debug_ipc;
    static io::message_printer_t printer;

    // Receiving starts at once.
    // Receiving holds while more answers than the link's back-pressure mark are unread.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);

    const std::string& name() const { return name_; }

    void send_zone_update_notification(const std::vector<Zone>& zones);
    void send_get_zone_index_response(const std::string& zone_id, std::uint64_t revision, const File& index_file);
    void send_get_zone_index_response(const std::string& zone_id, const vl::Error& error);
    void send_get_file_chunk_request(const std::string& file_id, const std::vector<std::uint32_t>& chunks);
    void send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk, const std::string& data);
    void send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk, const vl::Error& error);

private:
    void dispatch(ToServer& message) override;
    void on_codec_error(std::exception_ptr error) override;
    void send(const FromServer& message);

    delegate_t* delegate_;
    std::string name_;
};

}  // namespace tn::channel::update
