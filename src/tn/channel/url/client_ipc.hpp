#pragma once

#include "tn/channel/url/protocol.pb.h"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_stream.hpp"

#include <exception>
#include <memory>
#include <string>

namespace tn::channel::url {

// The answering node's end of one URL channel: receives ClientMessage, sends UplinkMessage.
// Failures are reported as by uplink_ipc_t; trace lines begin with the client's name.
class client_ipc_t : public io::message_codec_t<UplinkMessage, ClientMessage> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_check_url_received(const CheckUrl& check) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Process-wide: with it on, every message sent and received is logged at debug.
    static bool debug_ipc;

    // Receiving starts at once.
    // Receiving holds while more answers than the link's back-pressure mark are unread.
    client_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream, std::string name);

    const std::string& name() const { return name_; }

    void send_error(const Error& error);
    void send_url_result(const UrlResult& result);

private:
    void dispatch(ClientMessage& message) override;
    void on_codec_error(std::exception_ptr error) override;
    void send(const UplinkMessage& message);

    delegate_t* delegate_;
    std::string name_;
};

}  // namespace tn::channel::url
