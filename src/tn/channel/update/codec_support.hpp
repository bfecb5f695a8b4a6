#pragma once

#include "error.pb.h"
#include "tarnd_channel_update.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_printer.hpp"
#include "tn/io/message_stream.hpp"

#include <google/protobuf/message.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the two update codecs share: the shape of a direction, their printer filter, their
// traces and the rule for messages that lack what their tag demands.
namespace tn::channel::update::codec_support {

// What the delegate of either direction hears of the chunk exchange, which is alike both
// ways (either side asks the other for chunks of a file and answers with them or an error),
// and of the codec's failure.
class chunk_delegate_t {
public:
    virtual void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) = 0;
    virtual void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) = 0;
    virtual void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) = 0;
    virtual void on_ipc_error(std::exception_ptr error) = 0;

protected:
    ~chunk_delegate_t() = default;
};

// One direction of the update channel: sends `sent_t` and receives `received_t` (ToServer and
// FromServer, one way round or the other), as io::message_codec_t says. Every message sent
// and received is traced through `printer` after `trace_prefix` while `debug_ipc` is on. The
// chunk exchange is served here for both directions; every other tag is the direction's own
// `dispatch_own`. Failures reach the delegate's `on_ipc_error`.
template <class sent_t, class received_t>
class direction_t : public io::message_codec_t<sent_t, received_t> {
public:
    void send_get_file_chunk_request(const std::string& file_id, const std::vector<std::uint32_t>& chunks);
    // Takes the chunk's bytes over into the message instead of copying them.
    void send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk, std::string data);
    void send_get_file_chunk_response(const std::string& file_id, std::uint32_t chunk, const vl::Error& error);

protected:
    // The delegate and the trace settings are not owned and must outlive the codec. Receiving
    // starts at once.
    direction_t(chunk_delegate_t* delegate, const bool& debug_ipc, const io::message_printer_t& printer,
                std::string trace_prefix, std::unique_ptr<io::message_stream_t> stream,
                std::optional<io::ipc_link_t::back_pressure_t> back_pressure = std::nullopt);

    // Queued, then traced as "<prefix><-- <message>"; nothing once the link has failed. Each
    // message carries `written` as its completion.
    void send(const sent_t& message);

    // Runs after each message sent has been written (empty: nothing runs); set once, by the
    // direction's constructor.
    io::ipc_link_t::completion_t written;

    // A received message (traced already as "<prefix>--> <message>") whose tag is not the
    // chunk exchange's: checked for what its tag demands and handed on; throws
    // EC_PROTOCOL_VIOLATION on missing content and on a tag this direction does not receive.
    virtual void dispatch_own(received_t& message) = 0;

private:
    void dispatch(received_t& message) final;
    void on_codec_error(std::exception_ptr error) final;

    chunk_delegate_t* delegate_;
    const bool& debug_ipc_;
    const io::message_printer_t& printer_;
    std::string trace_prefix_;
};

extern template class direction_t<FromServer, ToServer>;
extern template class direction_t<ToServer, FromServer>;

// Chunk data shortened in both directions, no field printed as text.
io::message_printer_t make_printer();

// "<prefix><arrow><message>" at debug, when the switch is on and the log takes debug lines.
void trace(bool debug_ipc, const io::message_printer_t& printer, const std::string& prefix, const char* arrow,
           const google::protobuf::Message& message);

// Throws EC_PROTOCOL_VIOLATION ("Protocol violation") unless `present`.
void require(bool present);

// What one announcement may list. An announcement replaces its sender's last one, so these
// also bound what one client has registered. At these figures and ids of the longest, an
// announcement takes about 6.5 MiB.
inline constexpr int max_announced_zones = 4096;
inline constexpr int max_announced_files = 16384;

// The protocol's own limits, checked on every message received on either side, so that no
// peer makes the daemon keep more than a well-behaved update client would: a zone id of at
// most MAX_ZONE_ID_LENGTH bytes, a file id (also an index file's) of at most
// MAX_FILE_ID_LENGTH bytes, at most MAX_CHUNK_REQUESTS chunk numbers in one request, chunk
// data of at most CHUNK_SIZE bytes, and at most `max_announced_zones` zones and
// `max_announced_files` files in one message. Each throws EC_PROTOCOL_VIOLATION when its
// value is out of bounds.
void require_zone_id(const std::string& zone_id);
void require_file_id(const std::string& file_id);
void require_chunk_count(int count);
void require_chunk_data(const std::string& data);
void require_zones(const google::protobuf::RepeatedPtrField<Zone>& zones);
void require_files(const google::protobuf::RepeatedPtrField<File>& files);
// Counts the zones and files of a received ToServer frame without parsing it; a frame that is
// no protobuf is left to the parser.
void require_announcement(const char* data, int size);

}  // namespace tn::channel::update::codec_support
