#pragma once

#include "remote_engine.pb.h"
#include "tn/remote_engine/callbacks.hpp"
#include "tn/remote_engine/ipc.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::remote_engine {

// The calls, one row each: the call's name (its oneof field in vl.Call and vl.CallResult),
// its message (and oneof case), the result message it completes with (void: the return
// value alone) and whether it is a scanning call, announced to the services' begin_call.
#define TN_REMOTE_ENGINE_CALLS(X)                                                                  \
    X(scan_file, ScanFile, void, true)                                                             \
    X(scan_boot, ScanBoot, void, true)                                                             \
    X(unknown_virus_type, UnknownVirusType, void, false)                                           \
    X(get_engine_version, GetEngineVersion, void, false)                                           \
    X(last_archive_name, LastArchiveName, vl::LastArchiveNameResult, false)                        \
    X(open_archive, OpenArchive, void, false)                                                      \
    X(get_next_file_header, GetNextFileHeader, vl::GetNextFileHeaderResult, false)                 \
    X(extract_and_test_next_file, ExtractAndTestNextFile, vl::ExtractAndTestNextFileResult, false) \
    X(close_archive, CloseArchive, void, false)                                                    \
    X(scan_memory, ScanMemory, void, true)                                                         \
    X(get_api_version, GetApiVersion, void, false)                                                 \
    X(get_virus_info, GetVirusInfo, vl::GetVirusInfoResult, false)                                 \
    X(scan_boot_lba, ScanBootLba, void, true)                                                      \
    X(scan_sparse_file, ScanSparseFile, vl::ScanSparseFileResult, true)                            \
    X(scan_sparse_file_parted, ScanSparseFileParted, vl::ScanSparseFilePartedResult, true)

// Completions: the error (null on success), the engine's return value, then the call's
// result where it has one.
using call_handler_t = std::function<void(std::exception_ptr error, std::uint32_t return_value)>;
template <typename Result>
using result_handler_t = std::function<void(std::exception_ptr error, std::uint32_t return_value, Result result)>;
// Parted scans: called inline with last = false for every part, then posted with last = true.
using parted_handler_t = std::function<void(std::exception_ptr error, std::uint32_t return_value,
                                            vl::ScanSparseFilePartedResult result, bool last)>;

namespace detail {
template <typename Result>
struct handler_of {
    using type = result_handler_t<Result>;
};
template <>
struct handler_of<void> {
    using type = call_handler_t;
};
template <>
struct handler_of<vl::ScanSparseFilePartedResult> {
    using type = parted_handler_t;
};
}  // namespace detail

// The completion handler of a call whose result message is `Result` (void: none).
template <typename Result>
using handler_of_t = typename detail::handler_of<Result>::type;

// The host side of the scanning engine's remote protocol: numbered sessions over one
// transport, each with its stack of pending calls and its count of outstanding callbacks,
// kept in step by the nesting rule. The transport is obtained when the first session needs
// it; the open sessions are started again on every new one; its loss fails every session.
//
// Final completions, failures included, are posted to the event
// loop and are not guarded: a completion posted before `close_session` or the engine's
// destruction still runs. Partial results, progress and callbacks are delivered inline.
//
// Derived classes supply the transport (`get_ipc`), react to the active-session count
// (`on_busy`, `on_idle`) and call `fail_all_sessions` when their transport fails. The
// cancellation token (the base) is set only by the engine's destruction: it tells the
// session handles that outlive the engine to do nothing. Derived classes must not cancel it.
class engine_t : public ipc_t::delegate_t, public util::callback_wrapper_t {
public:
    // The caller's completion of one pending call, typed by the call's result.
    class completion_t {
    public:
        virtual ~completion_t() = default;
        // Posts the success with the message's return value and the result of the call's own
        // kind (an empty one when the message holds another kind or none). Throws, posting
        // nothing, when the result is not acceptable.
        virtual void complete(boost::asio::io_context& io, vl::CallResult& result) = 0;
        // Posts the failure, return value 0, with the reports the engine's alarm carries.
        virtual void fail(boost::asio::io_context& io, std::exception_ptr error, const vl::Alarm& alarm) = 0;
        // Parted scans: delivers one partial result inline. Other kinds never get one.
        virtual void part(vl::ScanSparseFilePartedResult result);
        virtual bool parted() const { return false; }
    };

    struct pending_call_t {
        vl::Call call;  // as sent; sent again on a new transport
        std::unique_ptr<completion_t> completion;
    };

    struct session_t {
        // Wraps the replies to the session's callbacks; cancelled when the session ends.
        util::callback_wrapper_t guard;
        std::uint32_t host_system;
        std::uint32_t shell_version;
        std::uint32_t os_type;
        callbacks_t* callbacks;  // not owned
        vl::SupportedCallbacks supported_callbacks;
        std::optional<std::int32_t> priority;
        scan_info_handler_t* info_handler;          // not owned, never null
        std::exception_ptr terminated;              // set once, never cleared
        std::vector<pending_call_t> pending_calls;  // innermost last
        std::uint64_t outstanding_callbacks = 0;
    };

    using session_table_t = std::map<std::uint32_t, std::unique_ptr<session_t>>;
    // The handle of one session, valid until its `close_session`.
    using session_entry_t = session_table_t::iterator;

    engine_t(boost::asio::io_context& io, std::string name);
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;
    // Destroys every session without sending anything: replies and pending completions are
    // dropped uncalled.
    ~engine_t() override;

    // Opens a session under the next free id; throws "Too many sessions". The services and
    // the info handler are not owned and must outlive the session.
    session_entry_t start_session(std::uint32_t host_system, std::uint32_t shell_version, std::uint32_t os_type,
                                  callbacks_t* callbacks, std::optional<std::int32_t> priority,
                                  scan_info_handler_t* info_handler);

    // One overload per call kind; throws "Out-of-order call" (and changes nothing) unless
    // every pending call of the session has its callback outstanding. A call on a terminated
    // session completes with the session's error, posted.
#define TN_REMOTE_ENGINE_CALL_OVERLOAD(kind, Kind, Result, scanning) \
    void call(session_entry_t session, const vl::Kind& message, handler_of_t<Result> handler);
    TN_REMOTE_ENGINE_CALLS(TN_REMOTE_ENGINE_CALL_OVERLOAD)
#undef TN_REMOTE_ENGINE_CALL_OVERLOAD

    void update_session(session_entry_t session, std::int32_t priority);
    // Ends a session; the entry is invalid afterwards. Its pending completions are dropped.
    void close_session(session_entry_t session);

    // The transport's delegate.
    void on_callback_received(std::uint32_t session_id, vl::Callback callback) override;
    void on_call_result(std::uint32_t session_id, vl::CallResult result) override;
    void on_call_result_part(std::uint32_t session_id, vl::CallResultPart part) override;
    void on_info(std::uint32_t session_id, vl::ScanFileInfo info) override;
    void on_alarm(std::uint32_t session_id, vl::Alarm alarm) override;

    using ipc_completion_t = std::function<void(std::exception_ptr error, ipc_t* transport)>;

protected:
    // Obtains or builds the transport and calls the completion once, with an error or with
    // the transport, which stays owned by the derived class; never after the engine is gone.
    virtual void get_ipc(ipc_completion_t completion) = 0;
    // The number of active sessions went from 0 to 1.
    virtual void on_busy() = 0;
    // The number of active sessions went from 1 to 0.
    virtual void on_idle() = 0;

    // The transport is lost: forgets it and terminates every live session with the error.
    void fail_all_sessions(std::exception_ptr error);
    // Requests a transport unless a request is outstanding.
    void obtain_ipc();

    boost::asio::io_context& io() const { return io_; }
    const std::string& name() const { return name_; }

private:
    struct dispatch_context_t;
    template <auto Operation>
    static void dispatch(dispatch_context_t& context);

    void issue_call(session_entry_t session, vl::Call request, std::unique_ptr<completion_t> completion,
                    const std::string* scan_path, bool scanning);
    void send_start_session(std::uint32_t session_id, const session_t& session);
    void terminate_session(std::uint32_t session_id, session_t& session, const vl::Alarm& alarm,
                           std::exception_ptr error);
    void send_callback_result(session_entry_t session, const vl::CallbackResult& result);
    void add_session_ref();
    void release_session_ref();
    // The live session under the id, or the table's end (logging what is ignored).
    session_entry_t find_live_session(std::uint32_t session_id, const char* what);

    boost::asio::io_context& io_;
    std::string name_;
    ipc_t* transport_ = nullptr;  // not owned
    bool channel_requested_ = false;
    session_table_t sessions_;
    std::uint32_t next_session_id_ = 0;
    std::uint64_t active_sessions_ = 0;
};

// Owns one session of an engine: starts it when built, closes it when destroyed unless the
// engine is gone by then.
class session_handle_t {
public:
    session_handle_t(engine_t& engine, std::uint32_t host_system, std::uint32_t shell_version, std::uint32_t os_type,
                     callbacks_t* callbacks, std::optional<std::int32_t> priority, scan_info_handler_t* info_handler);
    session_handle_t(const session_handle_t&) = delete;
    session_handle_t& operator=(const session_handle_t&) = delete;
    ~session_handle_t();

    engine_t::session_entry_t session() const { return session_; }

private:
    engine_t* engine_;
    // Made by the engine's token: sets its argument only while the engine exists.
    std::function<void(bool&)> engine_alive_;
    engine_t::session_entry_t session_;
};

}  // namespace tn::remote_engine
