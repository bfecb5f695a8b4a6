#pragma once

#include "tn/channel/file/protocol.pb.h"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_stream.hpp"

#include <exception>
#include <memory>

namespace tn::channel::file {

// The asking side's codec of a file channel to the uplink node: sends assist, file and
// cancel, accepts answers and requests for pieces. The first failure (of the link, a frame
// that does not parse, any other kind or none, an exception from the delegate) destroys the
// link and reaches the delegate once through `on_link_error`; sends after that do nothing.
// The owner may destroy the codec from inside any delegate operation. Traces follow the
// switch and printer of `client_ipc_t`, after "FILE channel uplink: ".
class uplink_ipc_t : public io::message_codec_t<Post, Post> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_answer_received(const Answer& answer) = 0;
        virtual void on_get_file_received(const GetFile& get_file) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // The delegate is not owned. Receiving starts at once.
    uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream);
    uplink_ipc_t(const uplink_ipc_t&) = delete;
    uplink_ipc_t& operator=(const uplink_ipc_t&) = delete;
    ~uplink_ipc_t() override;

    void send_assist(const Assist& assist);
    // Takes the piece's bytes over into the message instead of copying them.
    void send_file(File file);
    void send_cancel(const Cancel& cancel);

private:
    void dispatch(Post& post) override;
    void on_codec_error(std::exception_ptr error) override;

    delegate_t* delegate_;
};

}  // namespace tn::channel::file
