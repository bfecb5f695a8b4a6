#pragma once

#include "ncheck_client_ipc.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace tn::netcheck {

// The text of a server message's tag in error texts: its display text, else its name.
std::string message_tag_text(nc::ServerMessage::ServerMessageTag tag);

// The codec of one link to the network-check daemon: builds and queues the client's messages,
// and parses, checks and dispatches the server's. Any failure, of the stream, of a received
// message or raised by the delegate while it handles one, destroys the link and is reported
// once; the codec is dead afterwards and its senders do nothing.
class ipc_t : public io::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_scan_response(std::uint32_t job_id, const vl::ScanReport& report) = 0;
        virtual void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) = 0;
        virtual void on_data_chunk(std::uint32_t job_id, const std::string& data) = 0;
        virtual void on_alarm(std::uint32_t job_id, const vl::Error& error) = 0;
        virtual void on_adjust_window(std::int32_t window_change) = 0;
        // The codec is dead; the delegate may destroy it here.
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // The delegate is not owned. Starts receiving at once.
    ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    // Closes the link, dropping what is still queued; nothing more is reported.
    ~ipc_t() override;

    // Each sender queues one message and returns at once; a failed write shows as the
    // failure of the link. `origin` is a vl.Application number.
    void send_hello(std::int32_t origin, std::uint32_t origin_pid, bool flow_control);
    void send_init(std::uint32_t job_id);
    // `written` runs once the chunk has been written, as the link's completions do (never
    // when the link fails or the codec is destroyed first).
    void send_data_chunk(std::uint32_t job_id, std::string data, io::ipc_link_t::completion_t written = nullptr);
    void send_scan_request(std::uint32_t job_id, const nc::ScanOptions& options);
    void send_get_data_request(std::uint32_t job_id);
    void send_reset(std::uint32_t job_id);

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;

    void dispatch(const nc::ServerMessage& message);
    void send_job_message(nc::ClientMessage::ClientMessageTag tag, std::uint32_t job_id);
    void send(const nc::ClientMessage& message, io::ipc_link_t::completion_t written = nullptr);

    delegate_t* delegate_;
    std::unique_ptr<io::ipc_link_t> link_;
};

}  // namespace tn::netcheck
