#pragma once

#include "tn/channel/url/protocol.pb.h"
#include "tn/io/message_codec.hpp"
#include "tn/io/message_stream.hpp"

#include <exception>
#include <memory>

namespace tn::channel::url {

// The asking node's end of the URL channel: sends ClientMessage, receives UplinkMessage and
// hands each answer to the delegate. The first failure (of the link, a frame that does not
// parse, a frame of no known kind, an exception from the delegate) destroys the link and
// reaches the delegate once through `on_link_error`; sends after that do nothing. The owner
// may destroy the codec from inside any delegate operation.
class uplink_ipc_t : public io::message_codec_t<ClientMessage, UplinkMessage> {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_error_message(const Error& error) = 0;
        virtual void on_url_result(const UrlResult& result) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Process-wide: with it on, every message sent and received is logged at debug.
    static bool debug_ipc;

    // Receiving starts at once.
    uplink_ipc_t(delegate_t* delegate, std::unique_ptr<io::message_stream_t> stream);

    void send_check_url(const CheckUrl& check);

private:
    void dispatch(UplinkMessage& message) override;
    void on_codec_error(std::exception_ptr error) override;

    delegate_t* delegate_;
};

}  // namespace tn::channel::url
