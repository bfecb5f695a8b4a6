#pragma once

#include "tn/channel/channel_provider.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/channel/engine/uplink_ipc.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tn::channel::engine {

// This node's client end of the engine channel: a session engine named "ENGINE channel
// uplink" whose sessions run on the uplink node's engine, the aux sessions that stream
// pieces of local files to the uplink, and one subscription to the uplink's engine
// information.
//
// The channel comes from the installed provider when something first needs one (one
// request at a time) and stays open while it works, idle or not. Its failure, a refusal
// of the provider or a new provider fails every engine session and every aux session with
// that error ("Canceled" for a new provider); no new channel is requested until something
// needs one. Aux sessions opened while no channel exists are announced, with their queued
// pieces, as soon as one is made, before the engine's sessions are started again.
//
// Completions are posted or come from the channel's writes and are guarded: none runs
// after the uplink, or the aux session it belongs to, is gone or aborted.
class uplink_t : public remote_engine::engine_t, public uplink_ipc_t::delegate_t {
public:
    using completion_t = std::function<void(std::exception_ptr error)>;
    using info_callback_t = std::function<void(const Info& info)>;

    // A piece waiting for a channel (`data` set), or a piece handed to the channel whose
    // completion waits for the channel to take it (`data` empty).
    struct data_entry_t {
        Data data;
        completion_t completion;
    };

    // One aux session.
    struct session_entry_t {
        util::callback_wrapper_t guard;  // cancelled when the session is aborted
        std::uint64_t file_size = 0;
        std::exception_ptr aborted;  // null while the session is sound
        // While no channel exists: every queued piece, in order. With a channel: the pieces
        // handed to it that carry a completion, in the order the channel takes them.
        std::deque<data_entry_t> data;
    };
    using aux_sessions_t = std::map<std::string, session_entry_t>;
    // Valid until `close_aux_session`.
    using aux_handle_t = aux_sessions_t::iterator;

    explicit uplink_t(boost::asio::io_context& io);
    ~uplink_t() override;

    // Replaces the provider (none: no uplink configured), failing everything with "Canceled";
    // requests a channel at once when someone is subscribed.
    void set_provider(std::unique_ptr<channel_provider_t> provider);

    // Opens an aux session for a file of that size. Without a provider it fails, with every
    // other session, from a posted continuation, never inside this call.
    aux_handle_t open_aux_session(std::uint64_t file_size);
    // The session's id: the 8 little-endian bytes of its number.
    static const std::string& aux_id(aux_handle_t session) { return session->first; }
    // Queues one piece, the bytes at `offset` of the file (copied before the call returns); the
    // completion, when given, runs with no error once the channel took the piece (and so every
    // piece queued before it), or with the session's abort error (posted when the session is
    // aborted already). Pieces without a completion cost no allocation of their own beyond
    // their message once a channel exists.
    void queue_data(aux_handle_t session, std::uint64_t offset, std::string_view bytes,
                    completion_t completion = nullptr);
    // Ends the session (an empty alarm unless it was aborted); queued completions are dropped.
    void close_aux_session(aux_handle_t session);

    // One subscriber at a time; a later call replaces the callback.
    void subscribe_info(info_callback_t callback);
    void unsubscribe_info();

    // The engine's progress reports keep their name beside the channel's info message.
    using remote_engine::engine_t::on_info;

protected:
    void get_ipc(ipc_completion_t completion) override;
    void on_busy() override {}
    void on_idle() override {}

private:
    void on_aux_alarm(const std::string& id, const Alarm& alarm) override;
    void on_info(Info info) override;
    void on_link_error(std::exception_ptr error) override;

    void obtain_channel();
    void on_channel(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream);
    void send_data(session_entry_t& session, const std::string& id, std::uint64_t offset, std::string_view bytes,
                   completion_t completion);
    void abort_aux_session(session_entry_t& session, std::exception_ptr error);
    void fail_all(std::exception_ptr error);

    std::unique_ptr<channel_provider_t> provider_;
    ipc_completion_t pending_get_ipc_;
    std::unique_ptr<uplink_ipc_t> ipc_;
    aux_sessions_t aux_sessions_;
    bool requesting_ = false;
    std::uint64_t next_aux_id_ = 0;
    info_callback_t info_callback_;
    // Guards the provider's completions and the posted continuations.
    util::callback_wrapper_t guard_;
};

}  // namespace tn::channel::engine
