/*
 * Runs many sessions over one shared transport, matching what arrives to its session by id.
 * `start_session` requests the transport when there is none, and what was issued meanwhile is sent
 * once it arrives. Within a session, calls and callbacks nest like a stack, which is checked by
 * comparing `pending_calls` with `outstanding_callbacks`. Results and failures are posted to the
 * event loop, while callbacks, partial results and progress are delivered inline. A terminated
 * session keeps its entry and fails new calls until its owner closes it.
 */
#include "tn/remote_engine/engine.hpp"

#include "tn/remote_engine/field_values.hpp"
#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/post.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <limits>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tn::remote_engine {

namespace {

// The result message of `Result`'s kind in a call result, moved out; empty when the
// message holds another kind or none. Kinds and results share their field numbers.
template <typename Result>
Result take_result(vl::CallResult& message, int number) {
    Result result;
    const auto* field = vl::CallResult::descriptor()->FindFieldByNumber(number);
    const auto* reflection = message.GetReflection();
    if (reflection->HasField(message, field)) {
        // The cast is unchecked, so `number` must be the field whose type is `Result`. Swapping
        // avoids copying a large report.
        result.Swap(static_cast<Result*>(reflection->MutableMessage(&message, field)));
    }
    return result;
}

// The completion of one call kind: `Result` is its result message, void for none.
template <typename Result>
class typed_completion_t final : public engine_t::completion_t {
public:
    typed_completion_t(int number, handler_of_t<Result> handler) : number_(number), handler_(std::move(handler)) {}

    // Posts the handler instead of running it, so that it cannot close the session or issue a call
    // while `on_call_result` is still working on it. The handler is moved out, so a completion is
    // finished once, either here or in `fail`.
    void complete(boost::asio::io_context& io, vl::CallResult& message) override {
        const auto return_value = message.return_value();
        if constexpr (std::is_void_v<Result>) {
            boost::asio::post(io, [handler = std::move(handler_), return_value] { handler(nullptr, return_value); });
        } else if constexpr (std::is_same_v<Result, vl::ScanSparseFilePartedResult>) {
            // Thrown before the handler is moved out, so the call stays pending and its handler
            // can still be told when the session is terminated.
            if (message.result_case() != vl::CallResult::kScanSparseFileParted ||
                message.scan_sparse_file_parted().parted_scan_report_size() == 0) {
                throw std::runtime_error("Invalid message format");
            }
            boost::asio::post(io, [handler = std::move(handler_), return_value,
                                   result = take_result<Result>(message, number_)]() mutable {
                // `true` marks the final delivery; `part` passes false.
                handler(nullptr, return_value, std::move(result), true);
            });
        } else {
            boost::asio::post(io, [handler = std::move(handler_), return_value,
                                   result = take_result<Result>(message, number_)]() mutable {
                handler(nullptr, return_value, std::move(result));
            });
        }
    }

    // The handler must look at `error` first, as the return value 0 is only a filler. For the two
    // sparse scans, reports that came with the alarm are handed over beside the error; the empty
    // alarm used for local failures gives an empty result.
    void fail(boost::asio::io_context& io, std::exception_ptr error, const vl::Alarm& alarm) override {
        if constexpr (std::is_void_v<Result>) {
            boost::asio::post(io, [handler = std::move(handler_), error] { handler(error, 0); });
        } else if constexpr (std::is_same_v<Result, vl::ScanSparseFilePartedResult>) {
            Result result;
            *result.mutable_parted_scan_report() = alarm.parted_scan_report();
            boost::asio::post(io, [handler = std::move(handler_), error, result = std::move(result)]() mutable {
                handler(error, 0, std::move(result), true);
            });
        } else {
            Result result;
            if constexpr (std::is_same_v<Result, vl::ScanSparseFileResult>) {
                if (alarm.has_scan_report()) {
                    *result.mutable_scan_report() = alarm.scan_report();
                }
            }
            boost::asio::post(io, [handler = std::move(handler_), error, result = std::move(result)]() mutable {
                handler(error, 0, std::move(result));
            });
        }
    }

    // May run many times for one call, so the handler has to stay in the completion for the final
    // result.
    void part(vl::ScanSparseFilePartedResult result) override {
        if constexpr (std::is_same_v<Result, vl::ScanSparseFilePartedResult>) {
            // A copy: the handler may close the session, and with it this completion.
            auto handler = handler_;
            handler(nullptr, 0, std::move(result), false);
        } else {
            engine_t::completion_t::part(std::move(result));
        }
    }

    bool parted() const override { return std::is_same_v<Result, vl::ScanSparseFilePartedResult>; }

private:
    int number_;
    handler_of_t<Result> handler_;
};

template <typename Operation>
struct operation_traits;

// The path a scanning call announces to the services: scan_file's, none for the others.
const std::string* scan_path_of(const vl::ScanFile& message) { return &message.path(); }
// Overload resolution prefers the plain function above for vl::ScanFile, so this one takes the
// other messages.
template <typename Message>
const std::string* scan_path_of(const Message&) {
    return nullptr;
}

// An operation of callbacks_t: its parameters before the reply, and the reply.
template <typename... Params>
struct operation_traits<void (callbacks_t::*)(Params...)> {
    using params_t = std::tuple<Params...>;
    // The reply is the last parameter and is not counted: open_file takes `file`, `mode` and the
    // reply, so it has 2 arguments and its reply is at tuple index 2.
    static constexpr std::size_t arguments = sizeof...(Params) - 1;
    using reply_t = std::tuple_element_t<arguments, params_t>;
};

}  // namespace

// `on_call_result_part` asks `parted()` first, so this is reached only by a caller that skips that
// check.
void engine_t::completion_t::part(vl::ScanSparseFilePartedResult) {
    throw std::logic_error("a partial result for a call that has none");
}

// One received callback on its way to the services.
struct engine_t::dispatch_context_t {
    engine_t& engine;
    session_entry_t session;
    // Refers to a parameter of `on_callback_received` and is valid only during the dispatch. A
    // reply may come later, so it captures the engine and the entry, not this context.
    vl::Callback& callback;
};

// Unpacks a callback by reflection and hands its fields to the operation. Fields are matched to
// parameters by position in the message, not by name, so both must keep the same order. The kind's
// number also finds the result field, so the two messages must number their kinds alike.
template <auto Operation>
void engine_t::dispatch(dispatch_context_t& context) {
    using traits = operation_traits<decltype(Operation)>;
    using reply_t = typename traits::reply_t;
    auto& session = *context.session->second;
    const int number = context.callback.callback_case();
    const auto* kind = vl::Callback::descriptor()->FindFieldByNumber(number);
    auto& arguments = *context.callback.GetReflection()->MutableMessage(&context.callback, kind);
    const auto* result_field = vl::CallbackResult::descriptor()->FindFieldByNumber(number);

    // The services may keep the reply for later. `terminate_session` cancels the guard, after
    // which a late reply no longer reaches `entry`.
    reply_t reply = session.guard.wrap([engine = &context.engine, entry = context.session, result_field](
                                           std::uint32_t return_value, auto&&... values) {
        vl::CallbackResult result;
        result.set_return_value(return_value);
        // Kinds answered by the return value alone leave the result unset. Otherwise values fill
        // the fields in order: get_file_date_time puts `date` in field 0 and `time` in field 1.
        if constexpr (sizeof...(values) != 0) {
            auto& fields = *result.GetReflection()->MutableMessage(&result, result_field);
            int index = 0;
            (set_field(fields, fields.GetDescriptor()->field(index++), std::forward<decltype(values)>(values)), ...);
        }
        engine->send_callback_result(entry, result);
    });

    // clang-format off
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        // For a kind without arguments, such as get_hdd_num, the pack is empty and the operation
        // gets just the reply.
        const auto* descriptor = arguments.GetDescriptor();
        std::tuple<std::tuple_element_t<index, typename traits::params_t>...> values{
            field_value<std::tuple_element_t<index, typename traits::params_t>>(arguments,
                                                                               descriptor->field(index))...};
        (session.callbacks->*Operation)(std::move(std::get<index>(values))..., std::move(reply));
    }(std::make_index_sequence<traits::arguments>{});
    // clang-format on
}

engine_t::engine_t(boost::asio::io_context& io, std::string name) : io_(io), name_(std::move(name)) {}

engine_t::~engine_t() = default;

engine_t::session_entry_t engine_t::start_session(std::uint32_t host_system, std::uint32_t shell_version,
                                                  std::uint32_t os_type, callbacks_t* callbacks,
                                                  std::optional<std::int32_t> priority,
                                                  scan_info_handler_t* info_handler) {
    // Leaves at least one id free, so the search below ends. Terminated sessions count too, as
    // they hold their ids until closed.
    if (sessions_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("Too many sessions");
    }
    auto id = next_session_id_++;
    // `fail_all_sessions` sets the counter back to 0 while unclosed sessions may still hold low
    // ids: with 0 and 1 taken, the next session gets 2.
    while (sessions_.count(id) != 0) {
        id = next_session_id_++;
    }
    auto session = std::make_unique<session_t>();
    session->host_system = host_system;
    session->shell_version = shell_version;
    session->os_type = os_type;
    session->callbacks = callbacks;
    // This copy is both what the server is told and what `on_callback_received` checks against, so
    // the two agree.
    session->supported_callbacks = callbacks->supported_callbacks();
    session->priority = priority;
    session->info_handler = info_handler;
    const auto entry = sessions_.emplace(id, std::move(session)).first;

    add_session_ref();
    util::log_debug(name_, ": session ", id, " started");
    // Without a transport no start message is queued; the callback in `obtain_ipc` builds it later
    // from the fields stored above.
    if (transport_ != nullptr) {
        send_start_session(id, *entry->second);
    } else {
        obtain_ipc();
    }
    return entry;
}

// Each overload copies its message into the matching field of a vl::Call. The case constant equals
// the field number, by which `take_result` later finds the result.
#define TN_REMOTE_ENGINE_CALL_DEFINITION(kind, Kind, Result, scanning)                                    \
    void engine_t::call(session_entry_t session, const vl::Kind& message, handler_of_t<Result> handler) { \
        vl::Call request;                                                                                 \
        *request.mutable_##kind() = message;                                                              \
        issue_call(session, std::move(request),                                                           \
                   std::make_unique<typed_completion_t<Result>>(vl::Call::k##Kind, std::move(handler)),   \
                   scan_path_of(message), scanning);                                                      \
    }
TN_REMOTE_ENGINE_CALLS(TN_REMOTE_ENGINE_CALL_DEFINITION)
#undef TN_REMOTE_ENGINE_CALL_DEFINITION

void engine_t::issue_call(session_entry_t entry, vl::Call request, std::unique_ptr<completion_t> completion,
                          const std::string* scan_path, bool scanning) {
    auto& session = *entry->second;
    // A new call is allowed only when each pending call waits on a callback: 0 and 0 for the first
    // call, 1 and 1 for a call made while answering a callback. With 1 pending and 0 outstanding
    // the server is still at work, and another call is refused.
    if (session.outstanding_callbacks != session.pending_calls.size()) {
        throw std::runtime_error("Out-of-order call");
    }
    // Termination sets both counts to 0, so a call on a dead session passes the check above and
    // gets the stored error through its handler.
    if (session.terminated) {
        completion->fail(io_, session.terminated, vl::Alarm());
        return;
    }
    if (scanning) {
        session.callbacks->begin_call(scan_path);
    }
    session.pending_calls.push_back({std::move(request), std::move(completion)});
    if (transport_ != nullptr) {
        transport_->call(entry->first, session.pending_calls.back().call);
    }
}

void engine_t::update_session(session_entry_t entry, std::int32_t priority) {
    util::log_debug(name_, ": session ", entry->first, ": updated");
    auto& session = *entry->second;
    if (session.terminated) {
        return;
    }
    // Stored even without a transport, because the start message sent later carries it.
    session.priority = priority;
    if (transport_ != nullptr) {
        vl::UpdateSession message;
        message.set_priority(priority);
        transport_->update_session(entry->first, message);
    }
}

void engine_t::close_session(session_entry_t entry) {
    util::log_debug(name_, ": session ", entry->first, ": closed");
    // `terminate_session` has already released the count of a terminated session; releasing it
    // again would make the engine look idle too early.
    if (!entry->second->terminated) {
        if (transport_ != nullptr) {
            transport_->alarm(entry->first, vl::Alarm());
        }
        release_session_ref();
    }
    // Calls still pending go with the entry, and their handlers are not called.
    sessions_.erase(entry);
}

// Clearing `transport_` first makes a session started afterwards request a new channel. Entries
// are kept and handlers only posted, so no handler can change the table during the loop.
void engine_t::fail_all_sessions(std::exception_ptr error) {
    transport_ = nullptr;
    for (auto& [id, session] : sessions_) {
        if (!session->terminated) {
            terminate_session(id, *session, vl::Alarm(), error);
        }
    }
    next_session_id_ = 0;
}

void engine_t::obtain_ipc() {
    // One request serves all sessions; those started while it is under way wait for the same
    // callback.
    if (channel_requested_) {
        return;
    }
    util::log_debug(name_, ": requesting channel");
    channel_requested_ = true;
    get_ipc(wrap([this](std::exception_ptr error, ipc_t* transport) {
        // Cleared before the error is handled, so that a session started after a failure can ask
        // again.
        channel_requested_ = false;
        if (error) {
            return fail_all_sessions(std::move(error));
        }
        transport_ = transport;
        for (const auto& [id, session] : sessions_) {
            if (session->terminated) {
                continue;
            }
            send_start_session(id, *session);
            // At most one call can be pending: without a transport no callback arrives, so
            // `issue_call` refuses a second. The start message has to go before it.
            if (!session->pending_calls.empty()) {
                transport_->call(id, session->pending_calls.back().call);
            }
        }
    }));
}

void engine_t::send_start_session(std::uint32_t session_id, const session_t& session) {
    vl::StartSession message;
    auto& environment = *message.mutable_environment();
    environment.set_host_system(session.host_system);
    environment.set_shell_version(session.shell_version);
    environment.set_os_type(session.os_type);
    *message.mutable_supported_callbacks() = session.supported_callbacks;
    if (session.priority) {
        message.set_priority(*session.priority);
    }
    transport_->start_session(session_id, message);
}

// The session must be live, since its count is released here without a check. Cancelling the guard
// comes first, so no reply can touch the counts once they are reset.
void engine_t::terminate_session(std::uint32_t session_id, session_t& session, const vl::Alarm& alarm,
                                 std::exception_ptr error) {
    session.guard.cancel();
    session.terminated = error;
    auto pending = std::move(session.pending_calls);
    session.pending_calls.clear();
    session.outstanding_callbacks = 0;
    // Innermost first, the order in which results would have come: a call nested in a scan's
    // callback fails before the scan.
    for (auto pending_call = pending.rbegin(); pending_call != pending.rend(); ++pending_call) {
        pending_call->completion->fail(io_, error, alarm);
    }
    release_session_ref();
    util::log_debug(name_, ": session ", session_id, " terminated: ", util::exception_message(error));
}

// A message can arrive for a session already closed or terminated on this side, so it is logged
// and dropped, not treated as an error. Callers must test for `end()`.
engine_t::session_entry_t engine_t::find_live_session(std::uint32_t session_id, const char* what) {
    const auto entry = sessions_.find(session_id);
    if (entry == sessions_.end() || entry->second->terminated) {
        util::log_debug(name_, ": ignoring ", what, " for session ", session_id, ": session is not open");
        return sessions_.end();
    }
    return entry;
}

void engine_t::on_callback_received(std::uint32_t session_id, vl::Callback callback) {
    const auto entry = find_live_session(session_id, "callback");
    if (entry == sessions_.end()) {
        return;
    }
    auto& session = *entry->second;
    // The newest call must be the one calling back: with 1 pending, the count goes from 0 to 1 and
    // matches. A callback with no call pending gives 1 against 0, and a second one before the
    // first is answered gives 2 against 1.
    if (++session.outstanding_callbacks != session.pending_calls.size()) {
        throw std::runtime_error("Out-of-order callback");
    }

    using dispatcher_t = void (*)(dispatch_context_t&);
    struct kind_t {
        vl::Callback::CallbackCase kind;
        dispatcher_t dispatcher;
    };
    // Made from the same list as the operations, so a kind added there is dispatched without a
    // change here.
    static constexpr kind_t kinds[] = {
#define TN_REMOTE_ENGINE_DISPATCH_ROW(number, kind, Kind, params, names, reply) \
    {vl::Callback::k##Kind, &engine_t::dispatch<&callbacks_t::kind>},
        TN_REMOTE_ENGINE_CALLBACKS(TN_REMOTE_ENGINE_DISPATCH_ROW)
#undef TN_REMOTE_ENGINE_DISPATCH_ROW
    };
    const kind_t* row = nullptr;
    for (const auto& candidate : kinds) {
        if (candidate.kind == callback.callback_case()) {
            row = &candidate;
            break;
        }
    }
    // A message with no kind set ends here too, as its case 0 is in no row.
    if (row == nullptr) {
        throw std::runtime_error("Unknown callback: " + callback.ShortDebugString());
    }
    // Flags and kinds share field numbers. A kind that was not announced is refused here, because
    // the default operation would leave it unanswered.
    const auto* flag = vl::SupportedCallbacks::descriptor()->FindFieldByNumber(row->kind);
    if (!session.supported_callbacks.GetReflection()->GetBool(session.supported_callbacks, flag)) {
        throw std::runtime_error("Unexpected callback: " + callback.ShortDebugString());
    }
    dispatch_context_t context{*this, entry, callback};
    row->dispatcher(context);
}

// Reply only after calls nested in the callback have their results. Otherwise 2 calls would be
// pending with 0 callbacks outstanding, and the next result would be refused as out of order.
void engine_t::send_callback_result(session_entry_t entry, const vl::CallbackResult& result) {
    --entry->second->outstanding_callbacks;
    transport_->callback_result(entry->first, result);
}

void engine_t::on_call_result(std::uint32_t session_id, vl::CallResult result) {
    const auto entry = find_live_session(session_id, "call result");
    if (entry == sessions_.end()) {
        return;
    }
    auto* session = entry->second.get();
    // Only the newest call can finish, and only with its own callbacks answered: 1 pending needs 0
    // outstanding, and 2 pending need 1, the callback the nested call was made from. With nothing
    // pending, 0 + 1 differs from 0 and the result is refused.
    if (session->outstanding_callbacks + 1 != session->pending_calls.size()) {
        throw std::runtime_error("Out-of-order call result");
    }
    session->pending_calls.back().completion->complete(io_, result);
    session->pending_calls.pop_back();
}

void engine_t::on_call_result_part(std::uint32_t session_id, vl::CallResultPart part) {
    const auto entry = find_live_session(session_id, "call result part");
    if (entry == sessions_.end()) {
        return;
    }
    auto* session = entry->second.get();
    // Parts go to the oldest call, even while calls nested in its callbacks are pending behind it,
    // whereas a final result goes to the newest.
    if (session->pending_calls.empty() || !session->pending_calls.front().completion->parted()) {
        throw std::runtime_error("Unexpected call result part");
    }
    if (part.parted_scan_report_size() == 0) {
        return;
    }
    vl::ScanSparseFilePartedResult result;
    result.mutable_parted_scan_report()->Swap(part.mutable_parted_scan_report());
    // The handler runs inside this call and may close the session, so `session` must not be used
    // after it.
    session->pending_calls.front().completion->part(std::move(result));
}

void engine_t::on_info(std::uint32_t session_id, vl::ScanFileInfo info) {
    const auto entry = find_live_session(session_id, "info");
    if (entry != sessions_.end()) {
        entry->second->info_handler->on_scan_info(std::move(info));
    }
}

void engine_t::on_alarm(std::uint32_t session_id, vl::Alarm alarm) {
    const auto entry = find_live_session(session_id, "alarm");
    if (entry != sessions_.end()) {
        // The alarm is passed on because `fail` takes from it the reports that sparse scans still
        // get.
        terminate_session(session_id, *entry->second, alarm,
                          std::make_exception_ptr(std::runtime_error("Session aborted by server")));
    }
}

// Counts live sessions, not table entries. `on_busy` runs at the step from 0 to 1 and `on_idle` at
// the step from 1 to 0, so a second session triggers neither.
void engine_t::add_session_ref() {
    if (++active_sessions_ == 1) {
        on_busy();
    }
}

void engine_t::release_session_ref() {
    if (--active_sessions_ == 0) {
        util::log_debug(name_, ": no active sessions left");
        on_idle();
    }
}

session_handle_t::session_handle_t(engine_t& engine, std::uint32_t host_system, std::uint32_t shell_version,
                                   std::uint32_t os_type, callbacks_t* callbacks, std::optional<std::int32_t> priority,
                                   scan_info_handler_t* info_handler)
    : engine_(&engine),
      engine_alive_(engine.wrap([](bool& alive) { alive = true; })),
      session_(engine.start_session(host_system, shell_version, os_type, callbacks, priority, info_handler)) {}

// The engine may be gone before the handle. The wrapped callback then leaves `alive` false, and
// neither `engine_` nor `session_`, which refers into the engine's table, is touched.
session_handle_t::~session_handle_t() {
    bool alive = false;
    engine_alive_(alive);
    if (alive) {
        engine_->close_session(session_);
    }
}

}  // namespace tn::remote_engine
