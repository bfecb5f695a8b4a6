#pragma once

#include "tn/channel/file/protocol.pb.h"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_printer.hpp"
#include "tn/io/message_stream.hpp"

#include <exception>
#include <memory>
#include <string>

namespace tn::channel::file {

// The answering side's codec of one file channel client (a local program or a downstream
// node): sends answers and requests for pieces, accepts assist, file and cancel. The first
// failure (of the link, a frame that does not parse, any other kind or none, an exception
// from the delegate) destroys the link and reaches the delegate once through
// `on_link_error`; sends after that do nothing. The owner may destroy the codec from inside
// any delegate operation.
class client_ipc_t : public io::message_codec_t<Post, Post> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_assist_received(const Assist& assist) = 0;
        // The piece's bytes may be taken out of `file`.
        virtual void on_file_received(File& file) = 0;
        virtual void on_cancel_received(const Cancel& cancel) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Process-wide trace settings of the file channel's codecs, written by the file channel
    // service's reload: with `debug_ipc` on, every message sent and received is logged at
    // debug through `printer`, after the client's name.
    static bool debug_ipc;
    static io::message_printer_t printer;

    // The delegate is not owned. Receiving starts at once.
    // Receiving holds while more answers than the link's back-pressure mark are unread.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);
    client_ipc_t(const client_ipc_t&) = delete;
    client_ipc_t& operator=(const client_ipc_t&) = delete;
    ~client_ipc_t() override;

    void send_answer(const Answer& answer);
    void send_get_file(const GetFile& get_file);

private:
    void dispatch(Post& post) override;
    void on_codec_error(std::exception_ptr error) override;

    delegate_t* delegate_;
    std::string trace_prefix_;
};

}  // namespace tn::channel::file
