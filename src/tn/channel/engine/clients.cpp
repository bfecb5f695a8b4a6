/*
 * Serves the clients of the engine channels by running their sessions on the local engine. The
 * codec calls a client's handlers: calls go through a session entry to the engine, the engine's
 * callbacks travel up the same channel, and the client's answers are matched to the replies kept
 * for them. Aux data is gathered into runs and written to temporary files, whose paths replace the
 * aux ids in scan calls. Sessions are counted per channel, per peer and per node. A handler that
 * throws ends its whole channel, while an alarm ends or refuses a single session.
 */
#include "tn/channel/engine/clients.hpp"

#include "tn/channel/engine/aux_file.hpp"
#include "tn/channel/engine/aux_write_run.hpp"
#include "tn/channel/engine/client_ipc.hpp"
#include "tn/io/descriptor_reserve.hpp"
#include "tn/remote_engine/field_values.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/hex.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>

namespace tn::channel::engine {

namespace {

// The reply type of the kind whose result a callback result carries (the return value
// alone when it carries none).
std::type_index reply_type_of(const vl::CallbackResult& result) {
    // The macro makes one row per callback kind, from its field number to the function type of its
    // reply. Two kinds with the same result types share one type and so compare equal.
    static const std::map<int, std::type_index> types = {
#define TN_REPLY_TYPE_ROW(number, kind, Kind, params, names, results) \
    {number, std::type_index(typeid(remote_engine::kind##_reply_t))},
        TN_REMOTE_ENGINE_CALLBACKS(TN_REPLY_TYPE_ROW)
#undef TN_REPLY_TYPE_ROW
    };
    if (result.result_case() == vl::CallbackResult::RESULT_NOT_SET) {
        return typeid(std::function<void(std::uint32_t)>);
    }
    // A result number without a row makes at() throw, which ends the channel like any other
    // unexpected answer.
    return types.at(result.result_case());
}

// Logs a refusal of a peer's request when one is due.
void log_refusal(util::report_throttle_t& throttle, const std::string& line) {
    if (const std::optional<std::uint64_t> held_back = throttle.due()) {
        if (*held_back == 0) {
            util::log_info(line);
        } else {
            util::log_info(line, " (", *held_back, " more since the last report)");
        }
    }
}

}  // namespace

// Counts one session on the node's figure, and on its peer's when it has one, for its lifetime.
class clients_t::held_t {
public:
    // Both counters are kept by address, so the node's figure and the peer's record must outlive
    // this object. Copying is deleted because a copy would take the count back twice.
    held_t(std::size_t& on_node, std::size_t* on_peer) : on_node_(on_node), on_peer_(on_peer) {
        ++on_node_;
        if (on_peer_ != nullptr) {
            ++*on_peer_;
        }
    }
    held_t(const held_t&) = delete;
    held_t& operator=(const held_t&) = delete;
    ~held_t() {
        --on_node_;
        if (on_peer_ != nullptr) {
            --*on_peer_;
        }
    }

private:
    std::size_t& on_node_;
    std::size_t* on_peer_;
};

// A client's place among the clients of its source address, for the client's lifetime: the
// address's record goes with its last client. Without a source address it holds nothing.
class clients_t::peer_hold_t {
public:
    // Clients of one address share one record. The first makes it and sets its count to 1, a
    // second raises it to 2; when they leave, the count goes to 1 and then to 0, which erases the
    // record.
    peer_hold_t(peer_map_t& peers, const std::optional<boost::asio::ip::address>& source) : peers_(peers) {
        if (source) {
            position_ = peers_.try_emplace(*source).first;
            ++(*position_)->second.clients;
        }
    }
    peer_hold_t(const peer_hold_t&) = delete;
    peer_hold_t& operator=(const peer_hold_t&) = delete;
    ~peer_hold_t() {
        if (position_ && --(*position_)->second.clients == 0) {
            peers_.erase(*position_);
        }
    }

    // Null without a source address.
    peer_t* peer() const { return position_ ? &(*position_)->second : nullptr; }
    // Only valid with a source address, so callers check peer() for null first.
    const boost::asio::ip::address& address() const { return (*position_)->first; }

private:
    peer_map_t& peers_;
    std::optional<peer_map_t::iterator> position_;
};

struct clients_t::aux_session_t {
    aux_session_t(std::size_t& on_node, std::size_t* on_peer, const std::string& directory, std::uint64_t size,
                  temp_space_floor_t floor)
        : held(on_node, on_peer), file(directory, size, floor) {}

    // Declared before the file: if creating the file throws, this member is destroyed and the
    // counts are taken back, and at the normal end the file is removed before its place is given
    // up.
    held_t held;
    aux_file_t file;
};

// One client session, run as a session of the local engine: the local engine's callbacks go
// up to the client, and each answer of the client goes to the most recent of them.
class clients_t::session_entry_t : public remote_engine::callbacks_t,
                                   private util::callback_wrapper_t,
                                   private remote_engine::scan_info_handler_t {
public:
    session_entry_t(client_t& client, std::uint32_t id, vl::StartSession& start);

    std::uint32_t id() const { return id_; }

    // Runs the call on the local session, its outcome going back to the client.
    template <typename Result, typename Message>
    void pass_call(int number, Message message);
    // Answers the most recent forwarded callback.
    void answer(vl::CallbackResult& result);
    void update(std::int32_t priority);

    // The engine is shown the list the client sent at the start, since it is the client that will
    // answer the callbacks.
    vl::SupportedCallbacks supported_callbacks() override { return supported_; }

// One override for each callback kind, passing on its field number, its reply and its arguments in
// the order of the parameter list.
#define TN_FORWARDING_OPERATION(number, kind, Kind, params, names, results)                       \
    void kind(TN_REMOTE_ENGINE_COMMA_AFTER params remote_engine::kind##_reply_t reply) override { \
        forward(number, std::move(reply) TN_REMOTE_ENGINE_COMMA_BEFORE names);                    \
    }
    TN_REMOTE_ENGINE_CALLBACKS(TN_FORWARDING_OPERATION)
#undef TN_FORWARDING_OPERATION

private:
    struct continuation_t {
        std::type_index type;  // the reply's type: which result kinds may answer it
        std::function<void(vl::CallbackResult&)> answer;
    };

    template <typename... Results, typename... Args>
    void forward(int number, std::function<void(std::uint32_t, Results...)> reply, Args&... args);
    void on_scan_info(vl::ScanFileInfo info) override;
    void send_result(std::uint32_t return_value, const google::protobuf::Message* result, int number);
    // Alarms the client and removes this entry, closing the local session.
    void fail(const std::exception_ptr& error, vl::Alarm alarm);

    held_t held_;
    client_t& client_;
    std::uint32_t id_;
    vl::SupportedCallbacks supported_;
    // Replies of the callbacks that were sent and not answered yet, the newest at the back.
    std::deque<continuation_t> continuations_;
    // Declared last and so destroyed first, while the pending replies and the list of supported
    // callbacks still exist.
    std::unique_ptr<remote_engine::session_handle_t> local_;
};

// One engine channel.
class clients_t::client_t : private client_ipc_t::delegate_t {
public:
    client_t(clients_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name,
             const std::optional<boost::asio::ip::address>& source);

    void set_position(client_list_t::iterator position) { position_ = position; }
    client_ipc_t& codec() { return codec_; }
    clients_t& owner() { return owner_; }
    const std::string& name() const { return codec_.name(); }
    const std::string& aux_path(const std::string& id) const;

    // The peer's count of that figure; null for a client without a source address.
    std::size_t* peer_figure(std::size_t peer_t::*figure) const {
        peer_t* peer = peer_.peer();
        return peer == nullptr ? nullptr : &(peer->*figure);
    }

    void remove_session(std::uint32_t id) { sessions_.erase(id); }
    // Removes every session and fires the owner's client_gone.
    void end();

private:
    void on_start_session(std::uint32_t id, vl::StartSession message) override;
    void on_call_received(std::uint32_t id, vl::Call call) override;
    void on_callback_result(std::uint32_t id, vl::CallbackResult result) override;
    void on_update_session(std::uint32_t id, vl::UpdateSession message) override;
    void on_alarm(std::uint32_t id, vl::Alarm alarm) override;
    void on_aux_start_session(const std::string& id, StartSession message) override;
    void on_aux_data(const std::string& id, Data data) override;
    void on_aux_alarm(const std::string& id, Alarm alarm) override;
    void on_subscribe() override;
    void on_unsubscribe() override;
    void on_link_error(std::exception_ptr error) override;

    // Why one more session of a kind ("sessions", "aux sessions") cannot be started with so
    // many held on the channel, by the peer and on the node; none when it can.
    std::optional<std::string> limit_refusal(const char* kind, std::size_t on_channel, std::size_t per_channel,
                                             std::size_t peer_t::*peer_figure, std::size_t per_peer,
                                             std::size_t on_node, std::size_t per_node) const;
    void abort_aux_session(const std::string& id, const char* what = "Internal server error");
    // Writes the gathered pieces; a failure ends their aux session with its alarm.
    void flush_run();
    // Flushes the run `run_flush_delay` after its first piece, if nothing flushed it before.
    void watch_run();

    // Pieces that arrive together go into one write; a run that the engine has not been told
    // of yet waits no longer than this.
    static constexpr std::chrono::milliseconds run_flush_delay{5};

    clients_t& owner_;
    // Set by the owner once the client is in its list; on_link_error erases the client through it.
    client_list_t::iterator position_;
    // Declared before the sessions, which count on the peer's record until they are destroyed.
    peer_hold_t peer_;
    // Declared before the timer, which is made with its executor, and before the sessions, so it
    // still exists while they are destroyed.
    client_ipc_t codec_;
    // Pieces of one aux file gathered into one write: flushed before a call or a callback
    // result is passed on (the engine reads the copy only after one of them), at the run's size
    // bound, when a piece does not continue it, and `run_flush_delay` after its first piece.
    aux_write_run_t run_;
    boost::asio::steady_timer run_timer_;
    // True from arming the timer until its handler runs, whether or not the run was flushed in
    // between.
    bool run_timed_ = false;
    std::map<std::uint32_t, std::unique_ptr<session_entry_t>> sessions_;
    std::map<std::string, std::unique_ptr<aux_session_t>> aux_sessions_;
    boost::signals2::scoped_connection se_info_subscription_;
    boost::signals2::scoped_connection station_id_subscription_;
    // Wraps the timer's handler. Destroying the timer only cancels the wait: Asio still runs the
    // handler, with an error, at a time when the client it points to may be gone.
    util::callback_wrapper_t run_guard_;
};

// ---- sessions ----

clients_t::session_entry_t::session_entry_t(client_t& client, std::uint32_t id, vl::StartSession& start)
    : held_(client.owner().engine_sessions_, client.peer_figure(&peer_t::engine_sessions)),
      client_(client),
      id_(id),
      supported_(std::move(*start.mutable_supported_callbacks())) {
    // A missing priority is handed on as missing, not as protobuf's default of 0.
    std::optional<std::int32_t> priority;
    if (start.has_priority()) {
        priority = start.priority();
    }
    const auto& environment = start.environment();
    // Opened last, in the body, because the engine gets this object as its callbacks and scan info
    // handler and every other member is ready by now.
    local_ = std::make_unique<remote_engine::session_handle_t>(
        client.owner().engine_, environment.host_system(), environment.shell_version(), environment.os_type(), this,
        priority, static_cast<remote_engine::scan_info_handler_t*>(this));
}

// Sends one callback of the local engine to the client and keeps its reply until answer() gets the
// result. The message is built by reflection, so this one template serves every kind the macro
// lists.
template <typename... Results, typename... Args>
void clients_t::session_entry_t::forward(int number, std::function<void(std::uint32_t, Results...)> reply,
                                         Args&... args) {
    vl::Callback callback;
    const auto* kind = vl::Callback::descriptor()->FindFieldByNumber(number);
    auto& message = *callback.GetReflection()->MutableMessage(&callback, kind);
    // The comma fold runs from left to right, so the first argument goes to field 0, the second to
    // field 1 and so on. The parameter list of a kind therefore has to follow the order in which
    // its message declares the fields.
    int index = 0;
    (remote_engine::set_field(message, message.GetDescriptor()->field(index++), std::move(args)), ...);
    client_.codec().send_callback(id_, callback);

    using reply_t = std::function<void(std::uint32_t, Results...)>;
    // clang-format off
    continuations_.push_back({typeid(reply_t), [reply = std::move(reply)](vl::CallbackResult& result) {
                                  // The closure runs only after answer() has compared the types,
                                  // so the result present is of a kind with these very result
                                  // types. Without results there is no message to read, only the
                                  // return value.
                                  if constexpr (sizeof...(Results) == 0) {
                                      reply(result.return_value());
                                  } else {
                                      const auto* field = vl::CallbackResult::descriptor()->FindFieldByNumber(
                                          result.result_case());
                                      auto& fields = *result.GetReflection()->MutableMessage(&result, field);
                                      // Expands the result types together with their indexes, so
                                      // that result i is read from the i-th declared field. For
                                      // two results the reply gets the return value, field 0 and
                                      // field 1.
                                      [&]<std::size_t... i>(std::index_sequence<i...>) {
                                          reply(result.return_value(),
                                                remote_engine::field_value<std::remove_cvref_t<Results>>(
                                                    fields, fields.GetDescriptor()->field(i))...);
                                      }(std::index_sequence_for<Results...>{});
                                  }
                              }});
    // clang-format on
}

// Results carry no callback number, so they are matched as a stack: with callback A sent and then
// B, the first result answers B and the next one A.
void clients_t::session_entry_t::answer(vl::CallbackResult& result) {
    if (continuations_.empty()) {
        throw std::runtime_error("Unexpected callback result");
    }
    // Taken off the stack before the reply runs, because the engine may send its next callback
    // from within the reply and that would push onto the same stack.
    auto continuation = std::move(continuations_.back());
    continuations_.pop_back();
    // Thrown into the client's handler and from there into the codec, so an answer of the wrong
    // kind closes the channel, and the reply is dropped uncalled.
    if (continuation.type != reply_type_of(result)) {
        throw std::runtime_error("Unexpected callback result");
    }
    continuation.answer(result);
}

// Starts the call on the local session and returns; the outcome arrives in the wrapped handler.
// There are three shapes: calls without a result message, the parted scan whose handler may run
// several times, and calls with one result. In each, fail() destroys this entry, so the handler
// returns right after it.
template <typename Result, typename Message>
void clients_t::session_entry_t::pass_call(int number, Message message) {
    if constexpr (std::is_same_v<Message, vl::ScanSparseFile> || std::is_same_v<Message, vl::ScanSparseFileParted>) {
        // The client names the file by its aux session id, while the local engine needs the path
        // of the copy. An id that is not open throws here, before the engine sees the call.
        message.set_id(client_.aux_path(message.id()));
    }
    auto& engine = client_.owner().engine_;
    if constexpr (std::is_void_v<Result>) {
        engine.call(local_->session(), message, wrap([this](std::exception_ptr error, std::uint32_t return_value) {
                        if (error) {
                            return fail(error, vl::Alarm());
                        }
                        send_result(return_value, nullptr, 0);
                    }));
    } else if constexpr (std::is_same_v<Result, vl::ScanSparseFilePartedResult>) {
        engine.call(
            local_->session(), message,
            wrap([this, number](std::exception_ptr error, std::uint32_t return_value, Result result, bool last) {
                // A run that is neither failed nor the last sends its reports as a part and leaves
                // the call open. The last one goes out below as the call's result.
                if (error || !last) {
                    // The reports found so far, in the alarm or as one more part.
                    vl::Alarm alarm;
                    vl::CallResultPart part;
                    auto& reports = error ? *alarm.mutable_parted_scan_report() : *part.mutable_parted_scan_report();
                    // Swapped rather than copied, as the result is this handler's own and is not
                    // used again on this path.
                    reports.Swap(result.mutable_parted_scan_report());
                    if (error) {
                        return fail(error, std::move(alarm));
                    }
                    return client_.codec().send_call_result_part(id_, part);
                }
                send_result(return_value, &result, number);
            }));
    } else {
        engine.call(local_->session(), message,
                    wrap([this, number](std::exception_ptr error, std::uint32_t return_value, Result result) {
                        if (error) {
                            vl::Alarm alarm;
                            // Only this result type has a report to save from a failed scan; for
                            // the others the alarm stays empty.
                            if constexpr (std::is_same_v<Result, vl::ScanSparseFileResult>) {
                                if (result.has_scan_report()) {
                                    *alarm.mutable_scan_report() = result.scan_report();
                                }
                            }
                            return fail(error, std::move(alarm));
                        }
                        send_result(return_value, &result, number);
                    }));
    }
}

// Sends the outcome of a call. The number is the field number the call had in vl::Call, looked up
// here in vl::CallResult, so a call and its result must have the same number in both messages. A
// null result sends the return value alone, and the number is then not used.
void clients_t::session_entry_t::send_result(std::uint32_t return_value, const google::protobuf::Message* result,
                                             int number) {
    vl::CallResult message;
    message.set_return_value(return_value);
    if (result != nullptr) {
        const auto* field = vl::CallResult::descriptor()->FindFieldByNumber(number);
        message.GetReflection()->MutableMessage(&message, field)->CopyFrom(*result);
    }
    client_.codec().send_call_result(id_, message);
}

void clients_t::session_entry_t::update(std::int32_t priority) {
    client_.owner().engine_.update_session(local_->session(), priority);
}

void clients_t::session_entry_t::on_scan_info(vl::ScanFileInfo info) { client_.codec().send_scan_info(id_, info); }

// The alarm is passed in by the caller because it may already carry the reports of an unfinished
// scan. The client gets no text of the error, which only goes to the log.
void clients_t::session_entry_t::fail(const std::exception_ptr& error, vl::Alarm alarm) {
    util::log_info(client_.name(), ": aborting session ", id_,
                   " due to remote engine error: ", util::exception_message(error));
    // Sent before the removal, since the id and the client are read from this entry.
    client_.codec().send_alarm(id_, alarm);
    client_.remove_session(id_);  // destroys this entry
}

// ---- clients ----

clients_t::client_t::client_t(clients_t& owner, std::unique_ptr<io::message_stream_t> stream, std::string name,
                              const std::optional<boost::asio::ip::address>& source)
    : owner_(owner),
      peer_(owner.peers_, source),
      codec_(this, std::move(stream), std::move(name)),
      run_timer_(codec_.executor()) {}

// Checks the narrowest limit first, so the reason names the channel before the peer and the peer
// before the node. The counts do not include the session being asked for, hence the >= comparison:
// with a limit of 4, the fourth session is let in at a count of 3 and the fifth is refused at 4.
std::optional<std::string> clients_t::client_t::limit_refusal(const char* kind, std::size_t on_channel,
                                                              std::size_t per_channel, std::size_t peer_t::*peer_figure,
                                                              std::size_t per_peer, std::size_t on_node,
                                                              std::size_t per_node) const {
    if (on_channel >= per_channel) {
        return std::string("the channel's ") + kind + " are at their limit";
    }
    // A client without a source address has no record and is held only to the other two limits.
    if (const peer_t* peer = peer_.peer(); peer != nullptr && peer->*peer_figure >= per_peer) {
        return std::string("the ") + kind + " of " + peer_.address().to_string() + " are at their limit";
    }
    if (on_node >= per_node) {
        return std::string("the node's ") + kind + " are at their limit";
    }
    return std::nullopt;
}

// The reference points into the aux session and is valid only until that is erased, so a caller
// that needs the path for longer has to copy it.
const std::string& clients_t::client_t::aux_path(const std::string& id) const {
    const auto aux = aux_sessions_.find(id);
    if (aux == aux_sessions_.end()) {
        throw std::runtime_error("Aux session " + util::to_upper_hex(id) + " is not open");
    }
    return aux->second->file.path();
}

void clients_t::client_t::on_start_session(std::uint32_t id, vl::StartSession message) {
    // Reusing a running id breaks the protocol and ends the channel, whereas reaching a limit
    // below only costs the client this one session.
    if (sessions_.count(id) != 0) {
        throw std::runtime_error("Session " + std::to_string(id) + " is already running");
    }
    const auto& limits = owner_.limits_;
    if (const auto refusal =
            limit_refusal("sessions", sessions_.size(), limits.engine_sessions_per_channel, &peer_t::engine_sessions,
                          limits.engine_sessions_per_peer, owner_.engine_sessions_, limits.engine_sessions)) {
        log_refusal(owner_.engine_refusals_, name() + ": refusing session " + std::to_string(id) + ": " + *refusal);
        codec_.send_alarm(id, vl::Alarm());
        return;
    }
    // The right side is evaluated first, so the entry joins the map only once its local session is
    // open. If opening throws, no null entry is left for the other handlers to find.
    sessions_[id] = std::make_unique<session_entry_t>(*this, id, message);
    util::log_info(name(), ": session ", id, " started by client");
}

void clients_t::client_t::on_call_received(std::uint32_t id, vl::Call call) {
    // The engine reads the aux files from disk during the call, so the gathered bytes have to be
    // there before it starts.
    flush_run();
    const auto session = sessions_.find(id);
    // Not an error: the session may have been aborted on this side while the client's message was
    // still on its way.
    if (session == sessions_.end()) {
        util::log_debug(name(), ": ignoring call for session ", id, ": session is not open");
        return;
    }
    // The macro makes one case per call kind, each moving its request out of the message and
    // naming the result type that chooses the shape of pass_call.
    switch (call.call_case()) {
#define TN_PASS_CALL(kind, Kind, Result, scanning)                 \
    case vl::Call::k##Kind:                                        \
        util::log_info(name(), ": session ", id, ": call " #kind); \
        return session->second->pass_call<Result>(vl::Call::k##Kind, std::move(*call.mutable_##kind()));
        TN_REMOTE_ENGINE_CALLS(TN_PASS_CALL)
#undef TN_PASS_CALL
    case vl::Call::CALL_NOT_SET:
        break;
    }
    throw std::runtime_error("Unsupported call: " + call.ShortDebugString());
}

void clients_t::client_t::on_callback_result(std::uint32_t id, vl::CallbackResult result) {
    // The engine may go on reading the copy once it has this answer, so the data that came before
    // the answer is written first.
    flush_run();
    const auto session = sessions_.find(id);
    if (session == sessions_.end()) {
        util::log_debug(name(), ": ignoring callback result for session ", id, ": session is not open");
        return;
    }
    session->second->answer(result);
}

void clients_t::client_t::on_update_session(std::uint32_t id, vl::UpdateSession message) {
    const auto session = sessions_.find(id);
    if (session == sessions_.end()) {
        util::log_debug(name(), ": ignoring update for session ", id, ": session is not open");
    } else if (!message.has_priority()) {
        util::log_debug(name(), ": ignoring update for session ", id, ": no priority specified");
    } else {
        util::log_info(name(), ": session ", id, ": update");
        session->second->update(message.priority());
    }
}

// Erasing the entry closes its local session. No alarm goes back, as the client itself ended the
// session.
void clients_t::client_t::on_alarm(std::uint32_t id, vl::Alarm) {
    if (sessions_.count(id) == 0) {
        util::log_debug(name(), ": ignoring alarm for session ", id, ": session is not open");
        return;
    }
    util::log_info(name(), ": session ", id, " aborted by client");
    sessions_.erase(id);
}

// A duplicate or overlong id throws and ends the channel. A limit that is reached, or a file that
// cannot be made, is answered with an alarm for this aux session alone, and the channel goes on.
void clients_t::client_t::on_aux_start_session(const std::string& id, StartSession message) {
    if (aux_sessions_.count(id) != 0) {
        throw std::runtime_error("Session already exists");
    }
    if (id.size() > serving_limits_t::max_aux_id_length) {
        throw std::runtime_error("Aux session id of " + std::to_string(id.size()) + " bytes");
    }
    const auto& limits = owner_.limits_;
    if (const auto refusal =
            limit_refusal("aux sessions", aux_sessions_.size(), limits.aux_sessions_per_channel, &peer_t::aux_sessions,
                          limits.aux_sessions_per_peer, owner_.aux_sessions_, limits.aux_sessions)) {
        log_refusal(owner_.aux_refusals_,
                    name() + ": refusing aux session " + util::to_upper_hex(id) + ": " + *refusal);
        return abort_aux_session(id, "Too many aux sessions");
    }
    try {
        io::check_descriptor_reserve("aux file");
        // Built completely before it enters the map, so a failure leaves neither an entry nor a
        // count behind.
        auto aux = std::make_unique<aux_session_t>(owner_.aux_sessions_, peer_figure(&peer_t::aux_sessions),
                                                   owner_.temp_dir_, message.file_size(), owner_.limits_.temp_space);
        util::log_debug(name(), ": New aux session ", util::to_upper_hex(id), " -> ", aux->file.path());
        aux_sessions_[id] = std::move(aux);
    } catch (const std::exception& error) {
        // The cause stays in the log; the client gets only the default text.
        log_refusal(owner_.aux_refusals_, name() + ": Cannot create aux session: " + error.what());
        abort_aux_session(id);
    }
}

// Routes one piece of data: it joins the current run, starts a new one after a flush, or is
// written directly when it is larger than a run can be. With 60 KiB held, a following piece of 8
// KiB would make 68, more than the 64 allowed, so the 60 are written and the 8 start the next run.
void clients_t::client_t::on_aux_data(const std::string& id, Data data) {
    auto aux = aux_sessions_.find(id);
    if (aux == aux_sessions_.end()) {
        util::log_debug(name(), ": Ignoring Data for aux session ", util::to_upper_hex(id), ": session is not open");
        return;
    }
    const auto& buf = data.buf();
    if (!run_.takes(aux->second->file, data.offset(), buf.size())) {
        // Written before the new piece is looked at, so pieces reach the disk in the order they
        // came and a later one that overlaps an earlier one wins.
        flush_run();
        // The failure of that write may have ended this very session.
        if ((aux = aux_sessions_.find(id)) == aux_sessions_.end()) {
            return;
        }
    }
    try {
        // The run is empty if the first check failed, so a second refusal can only be due to the
        // length.
        if (!run_.takes(aux->second->file, data.offset(), buf.size())) {
            // Larger than a run: written at once.
            aux->second->file.write(buf.data(), buf.size(), data.offset());
            return;
        }
    } catch (const std::exception& error) {
        log_refusal(owner_.aux_write_failures_,
                    name() + ": aux session " + util::to_upper_hex(id) + " aborted: " + error.what());
        // The run is empty whenever the direct write is tried, so it cannot be left pointing at
        // the file that goes here.
        aux_sessions_.erase(aux);
        return abort_aux_session(id);
    }
    // A piece wholly past the file's size adds nothing and may leave the run empty; the timer then
    // finds nothing to flush.
    run_.add(aux->second->file, id, data.offset(), buf.data(), buf.size());
    if (run_.full()) {
        return flush_run();
    }
    watch_run();
}

void clients_t::client_t::flush_run() {
    if (run_.empty()) {
        return;
    }
    const std::string id = run_.id();
    try {
        // The run lets go of the file even when the write throws, so the session that owns the
        // file can be erased below. The run may belong to another aux session than the one whose
        // message caused the flush, which is why the id comes from the run.
        run_.flush();
    } catch (const std::exception& error) {
        log_refusal(owner_.aux_write_failures_,
                    name() + ": aux session " + util::to_upper_hex(id) + " aborted: " + error.what());
        aux_sessions_.erase(id);
        abort_aux_session(id);
    }
}

void clients_t::client_t::watch_run() {
    // One wait serves all runs that come while it is pending, and later pieces do not push it
    // back. If it is armed at 0 ms, the run fills up at 3 and a new one starts at 4, the new run
    // is flushed at 5, which is early but never later than the delay.
    if (run_timed_) {
        return;
    }
    run_timed_ = true;
    run_timer_.expires_after(run_flush_delay);
    run_timer_.async_wait(run_guard_.wrap([this](const boost::system::error_code&) {
        // Cleared before the flush, so that the next piece arms the timer again.
        run_timed_ = false;
        flush_run();
    }));
}

void clients_t::client_t::on_aux_alarm(const std::string& id, Alarm) {
    const auto aux = aux_sessions_.find(id);
    if (aux == aux_sessions_.end()) {
        util::log_debug(name(), ": Ignoring Alarm for session ", util::to_upper_hex(id), ": session is not open");
        return;
    }
    // A run gathered for another aux file is left alone. The check has to come before the erase,
    // as the run would otherwise keep a pointer to a destroyed file.
    if (run_.holds(aux->second->file)) {
        run_.drop();  // the file goes with the session
    }
    aux_sessions_.erase(aux);
    util::log_debug(name(), ": Aux session ", util::to_upper_hex(id), " terminated by client");
}

// Only sends the alarm; a caller whose session is already in the map erases it first.
void clients_t::client_t::abort_aux_session(const std::string& id, const char* what) {
    Alarm alarm;
    alarm.set_what(what);
    codec_.send_aux_alarm(id, alarm);
}

void clients_t::client_t::on_subscribe() {
    // Assigning to a scoped connection disconnects the one it held, so subscribing twice does not
    // send each item twice. The handlers use this client, and the connections end with it.
    se_info_subscription_ = owner_.info_provider_->subscribe_se_info([this](const vl::SEAppInfo& info) {
        Info message;
        *message.mutable_se_info() = info;
        codec_.send_info(message);
    });
    station_id_subscription_ = owner_.info_provider_->subscribe_station_id([this](const std::string& station_id) {
        Info message;
        message.set_orl_station_id(station_id);
        codec_.send_info(message);
    });
}

void clients_t::client_t::on_unsubscribe() {
    se_info_subscription_.disconnect();
    station_id_subscription_.disconnect();
}

void clients_t::client_t::end() {
    // Cleared before client_gone fires, so its receivers see the node's count of engine sessions
    // without this client's. The aux sessions stay until the client is destroyed.
    sessions_.clear();
    owner_.client_gone();
}

// The link is already closed here, so nothing sent during the cleanup goes out. The erase has to
// be the last step, because the name, the owner and the position all belong to the object it
// destroys.
void clients_t::client_t::on_link_error(std::exception_ptr error) {
    util::log_info(name(), ": ", util::exception_message(error));
    end();
    owner_.clients_.erase(position_);  // destroys this client
}

// ---- the set ----

clients_t::clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t* info_provider,
                     serving_limits_t limits)
    : engine_(engine), temp_dir_(std::move(temp_dir)), info_provider_(info_provider), limits_(limits) {}

// Defined here, where client_t is complete, as its owning pointers need for deletion. Unlike
// clear(), it does not call end() on the clients, so client_gone does not fire.
clients_t::~clients_t() = default;

void clients_t::add_client(std::unique_ptr<io::message_stream_t> stream, std::string name,
                           std::optional<boost::asio::ip::address> source) {
    auto& client = clients_.emplace_back(std::make_unique<client_t>(*this, std::move(stream), std::move(name), source));
    // The position can only be known after the insertion, and it has to stay valid while other
    // clients come and go, since the client uses it to erase itself.
    client->set_position(std::prev(clients_.end()));
    util::log_info(client->name(), ": started");
}

// Ends every client before destroying the first one. The loop walks the list while client_gone
// fires, so its receivers must not add or remove clients.
void clients_t::clear() {
    for (auto& client : clients_) {
        client->end();
    }
    clients_.clear();
}

}  // namespace tn::channel::engine
