#pragma once

#include "tn/channel/engine/protocol.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/remote_engine/ipc.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tn::channel::engine {

// This node's end of the engine channel: carries the remote protocol of the engine
// sessions (the remote_engine::ipc_t part), the aux sessions' messages and the info
// subscription over one channel. Every received UplinkMessage is checked and handed on:
// `engine` to the session engine, `info` and aux alarms to the delegate. The first failure
// (of the link, a frame that does not parse, an unexpected message, any exception out of
// the engine's or the delegate's handlers) destroys the link and reaches the delegate once
// through `on_link_error`; sends after that do nothing. The owner may destroy the codec
// from inside any delegate operation.
class uplink_ipc_t : public remote_engine::ipc_t, public io::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual void on_aux_alarm(const std::string& id, const Alarm& alarm) = 0;
        virtual void on_info(Info info) = 0;
        virtual void on_link_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Receiving starts at once. Neither delegate is owned.
    uplink_ipc_t(remote_engine::ipc_t::delegate_t* engine, delegate_t* delegate,
                 std::unique_ptr<io::message_stream_t> stream);

    void send(vl::ShellToEngine message) override;
    void send_aux_start_session(const std::string& id, const StartSession& start);
    // The bytes at `offset` as one `Data` message, serialised through one reused envelope. The
    // completion, when given, runs with no error once the frame has been written; never when
    // the link fails first.
    void send_aux_data(const std::string& id, std::uint64_t offset, std::string_view bytes,
                       io::ipc_link_t::completion_t completion);
    void send_aux_alarm(const std::string& id, const Alarm& alarm);
    void send_subscribe();
    void send_unsubscribe();

private:
    void on_message(const char* data, int size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch(UplinkMessage& message);
    void send_message(const ClientMessage& message, io::ipc_link_t::completion_t completion = nullptr);
    void fail(std::exception_ptr error);

    delegate_t* delegate_;
    std::unique_ptr<io::ipc_link_t> link_;
    // Keeps the capacity of its id and bytes from one piece to the next.
    ClientMessage data_envelope_;
};

}  // namespace tn::channel::engine
