// The session engine against a scripted transport: each case is a script of steps and the
// log it must produce (envelopes sent, completions, callbacks, the derived class's hooks).
#include "remote_engine/engine_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace remote_engine_test;

// Log line for session 0 when it is started without a priority or supported callbacks. Logs are
// compared as exact text, so the spacing must match the printed envelope, and the 8, 600 and 0
// must match what the fixture's start() passes.
const std::string start0 =
    "--> session_id: 0 start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } "
    "supported_callbacks { } }";

// Builds the same line for another id. The flags text fills the braces and brings its own spaces
// at both ends, while extra follows the closing brace and starts with a space: start_of(1, "
// priority: 4") ends in "supported_callbacks { } priority: 4 }".
std::string start_of(int id, const std::string& extra = "", const std::string& flags = " ") {
    return "--> session_id: " + std::to_string(id) +
           " start_session { environment { host_system: 8 shell_version: 600 os_type: 0 } supported_callbacks {" +
           flags + "}" + extra + " }";
}

// Logs what the step throws, or "no error".
void expect_throw(fixture_t& f, const std::function<void()>& step) {
    // Nothing is asserted here. The outcome becomes a log line, so a case also checks where the
    // throw falls among envelopes and callbacks.
    try {
        step();
        f.log.push_back("no error");
    } catch (const std::exception& error) {
        f.log.push_back(std::string("throws: ") + error.what());
    }
}

// One conversation. The expected list is compared with the whole log, so an extra line fails the
// case just as a missing one does.
struct case_t {
    const char* name;
    std::function<void(fixture_t&)> script;
    std::vector<std::string> expected;
};

const vl::ScanSparseFile& sparse_file() {
    // Parsed once, on first use, and shared by the cases as a constant. A parse failure would
    // therefore be reported only under the first case that asks for it.
    static const auto message =
        from_text<vl::ScanSparseFile>(R"(id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 })");
    return message;
}

const vl::ScanSparseFileParted& parted_file() {
    static const auto message = from_text<vl::ScanSparseFileParted>(
        R"(id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 })");
    return message;
}

// The table is built on the first call, when start0 is already initialised. The scripts capture
// nothing and work only on the fixture they are given, so no state passes from one case to the
// next.
const std::vector<case_t>& cases() {
    static const std::vector<case_t> table = {
        {"three sessions share one transport request and are started in id order",
         [](fixture_t& f) {
             // Only the first start logs "busy" and "get_ipc"; the next two sessions wait for the
             // request already outstanding.
             f.start();
             const auto s1 = f.start(4);
             f.start();
             // Made before there is a transport, so the call is held. On connect it goes out
             // directly after its own session's start and ahead of the start of session 2.
             f.engine.call(s1, vl::GetEngineVersion(), f.done("version"));
             f.connect();
             f.receive("session_id: 1 call_result { return_value: 77 }");
             // Completions of final results are posted to the io_context, so "done version"
             // appears only once this runs.
             f.run();
         },
         {"busy", "get_ipc", start0, start_of(1, " priority: 4"), "--> session_id: 1 call { get_engine_version { } }",
          start_of(2), "done version: ok 77"}},

        {"after a loss ids skip the sessions still in the table, then keep rising",
         [](fixture_t& f) {
             const auto s0 = f.start();
             const auto s1 = f.start();
             f.connect();
             f.lose("link down");
             // The loss ended sessions 0 and 1 but left them in the table until they are closed,
             // so the new session gets id 2. It is also the first active one again, hence the
             // second "busy" and "get_ipc".
             const auto s2 = f.start();
             f.log.push_back("id " + std::to_string(s2->first));
             f.engine.close_session(s0);
             f.engine.close_session(s1);
             // Only session 2 is left in the table, yet the id is 3: freed low ids are not reused.
             // Closing the two lost sessions sent no alarm.
             f.log.push_back("id " + std::to_string(f.start()->first));
         },
         {"busy", "get_ipc", start0, start_of(1), "idle", "busy", "get_ipc", "id 2", "id 3"}},

        {"a terminated session is not started again on a new transport",
         [](fixture_t& f) {
             f.start();
             f.connect();
             f.receive("session_id: 0 alarm { }");
             // The alarm ended session 0 but not the transport, so session 1 is started at once,
             // with "busy" but no new "get_ipc".
             const auto s1 = f.start();
             f.lose("link down");
             f.start();
             // Sessions 0 and 1 are still in the table here, but only session 2 is started on the
             // new transport.
             f.connect();
             f.engine.close_session(s1);
         },
         {"busy", "get_ipc", start0, "idle", "busy", start_of(1), "idle", "busy", "get_ipc", start_of(2)}},

        {"a call made from the previous call's completion is accepted",
         [](fixture_t& f) {
             const auto s = f.start();
             f.connect();
             // The session entry is captured by value because the completion runs later, from
             // run(). By then the first call must no longer count as pending, or the nested call
             // would be refused as out of order.
             f.engine.call(s, vl::GetEngineVersion(), [&f, s](std::exception_ptr, std::uint32_t value) {
                 f.log.push_back("done version " + std::to_string(value));
                 f.engine.call(s, vl::GetApiVersion(), f.done("api"));
             });
             f.receive("session_id: 0 call_result { return_value: 1 }");
             f.run();
             f.receive("session_id: 0 call_result { return_value: 2 }");
             f.run();
         },
         {"busy", "get_ipc", start0, "--> session_id: 0 call { get_engine_version { } }", "done version 1",
          "--> session_id: 0 call { get_api_version { } }", "done api: ok 2"}},

        {"calls nest only inside outstanding callbacks; results and callbacks keep the nesting",
         [](fixture_t& f) {
             // Set before start(), because the flags travel in the start envelope.
             f.services.supported.set_get_file_attrib(true);
             const auto s = f.start();
             f.connect();
             f.engine.call(s, from_text<vl::ScanFile>(R"(cure: false heuristic_analysis: true path: "/p" size: 1)"),
                           f.done("scan"));
             // The scan is pending and no callback is open inside it, so a second call throws and
             // sends nothing.
             expect_throw(f, [&] { f.engine.call(s, vl::GetEngineVersion(), f.done("early")); });
             f.log.push_back(f.receive_error(R"(session_id: 0 callback { get_file_attrib { file: "/p" } })"));
             // The first callback is accepted, which logs an empty string. This one comes while
             // that callback is unanswered and no call is nested in it, so it is refused before
             // reaching the services: there is no cb line for "/q".
             f.log.push_back(f.receive_error(R"(session_id: 0 callback { get_file_attrib { file: "/q" } })"));
         },
         {"busy", "get_ipc", start_of(0, "", " get_file_attrib: true "), "begin_call /p",
          R"(--> session_id: 0 call { scan_file { cure: false heuristic_analysis: true path: "/p" size: 1 } })",
          "throws: Out-of-order call", R"(cb get_file_attrib "/p")", "", "Out-of-order callback"}},

        {"a nested call inside a callback, answered before the callback's reply",
         [](fixture_t& f) {
             f.services.supported.set_get_file_attrib(true);
             const auto s = f.start();
             f.connect();
             f.engine.call(s, sparse_file(), f.done_with<vl::ScanSparseFileResult>("scan"));
             f.receive(R"(session_id: 0 callback { get_file_attrib { file: "/p" } })");
             // The nesting is now scan, callback, virus call. Each level has to finish before the
             // one around it can.
             f.engine.call(s, vl::GetVirusInfo(), f.done_with<vl::GetVirusInfoResult>("virus"));
             f.log.push_back(f.receive_error("session_id: 0 call_result_part { parted_scan_report { level: 1 } }"));
             f.receive(R"(session_id: 0 call_result { get_virus_info { virus_name: "V" } return_value: 3 })");
             f.run();
             // The virus call is done but the callback has no reply yet, so the scan's result is
             // refused. The refusal leaves the scan pending: the same envelope is accepted below,
             // once the reply has been sent.
             f.log.push_back(f.receive_error(
                 R"(session_id: 0 call_result { scan_sparse_file { scan_report { object: "/f" } } return_value: 0 })"));
             f.services.replies.at(0)(5);
             f.receive(
                 R"(session_id: 0 call_result { scan_sparse_file { scan_report { object: "/f" } } return_value: 0 })");
             f.run();
         },
         {"busy", "get_ipc", start_of(0, "", " get_file_attrib: true "), "begin_call (none)",
          R"(--> session_id: 0 call { scan_sparse_file { id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 } } })",
          R"(cb get_file_attrib "/p")", "--> session_id: 0 call { get_virus_info { } }", "Unexpected call result part",
          R"(done virus: ok 3 {virus_name: "V"})", "Out-of-order call result",
          "--> session_id: 0 callback_result { return_value: 5 }",
          R"(done scan: ok 0 {scan_report { object: "/f" }})"}},

        {"an engine alarm gives a pending sparse scan its report and ends the session",
         [](fixture_t& f) {
             const auto s = f.start();
             f.connect();
             f.engine.call(s, sparse_file(), f.done_with<vl::ScanSparseFileResult>("scan"));
             // "idle" is logged while the alarm is handled, and the scan's completion follows from
             // run(). It receives the error, return value 0 and the report carried by the alarm.
             f.receive(R"(session_id: 0 alarm { scan_report { object: "/f" virus { type: 1 name: "V" } } })");
             f.run();
             // A call on an ended session does not throw and sends no envelope; its completion
             // gets the error that ended the session.
             f.engine.call(s, vl::GetEngineVersion(), f.done("after"));
             f.run();
             // From here on nothing may be logged: a late result, an info message, a priority
             // change and the close all leave an ended session silent, with no alarm envelope and
             // no second "idle".
             f.receive("session_id: 0 call_result { return_value: 1 }");
             f.receive(R"(session_id: 0 info { object: "x" })");
             f.engine.update_session(s, 3);
             f.engine.close_session(s);
         },
         {"busy", "get_ipc", start0, "begin_call (none)",
          R"(--> session_id: 0 call { scan_sparse_file { id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 } } })",
          "idle",
          R"(done scan: Session aborted by server 0 {scan_report { object: "/f" virus { type: 1 name: "V" } }})",
          "done after: Session aborted by server 0"}},

        {"every pending call fails innermost first when the transport is lost",
         [](fixture_t& f) {
             f.services.supported.set_region_fault(true);
             const auto s = f.start();
             f.connect();
             f.engine.call(s, parted_file(), f.done_parted("parted"));
             f.receive("session_id: 0 callback { region_fault { missed_region { offset: 0 size: 9 } } }");
             f.engine.call(s, vl::LastArchiveName(), f.done_with<vl::LastArchiveNameResult>("archive"));
             // The archive call is nested in the callback of the parted scan, so it fails first.
             // The parted completion is logged as "done", not "part", because the failure is
             // delivered with last set.
             f.lose("channel closed");
             // A reply given after the loss is dropped, so no callback_result envelope appears.
             f.services.replies.at(0)(0);
             f.run();
         },
         {"busy", "get_ipc", start_of(0, "", " region_fault: true "), "begin_call (none)",
          R"(--> session_id: 0 call { scan_sparse_file_parted { id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 } } })",
          "cb region_fault [0+9]", "--> session_id: 0 call { last_archive_name { } }", "idle",
          "done archive: channel closed 0 {}", "done parted: channel closed 0 {}"}},

        {"the active-session count: termination and closing count a session once",
         [](fixture_t& f) {
             const auto s0 = f.start();
             const auto s1 = f.start();
             f.connect();
             f.receive("session_id: 1 alarm { }");
             // The alarm already took the count from 2 to 1. Were this close to count session 1
             // again, "idle" would come before session 0's alarm envelope.
             f.engine.close_session(s1);
             f.engine.close_session(s0);
             // The count goes from 0 to 1, which logs "busy", but the transport outlived the idle
             // spell and is not requested again.
             f.start();
         },
         {"busy", "get_ipc", start0, start_of(1), "--> session_id: 0 alarm { }", "idle", "busy", start_of(2)}},

        {"parts: an empty one is ignored, a final result without a report is refused",
         [](fixture_t& f) {
             const auto s = f.start();
             f.connect();
             f.engine.call(s, parted_file(), f.done_parted("parted"));
             f.receive("session_id: 0 call_result_part { }");
             // Two reports in one message make one "part" line. It precedes the refusals below
             // although run() comes last, so parts are delivered during receive() and not posted
             // like the final result.
             f.receive(
                 R"(session_id: 0 call_result_part { parted_scan_report { object: "a" } parted_scan_report { object: "b" } })");
             f.log.push_back(
                 f.receive_error("session_id: 0 call_result { scan_sparse_file_parted { } return_value: 0 }"));
             // Other kinds of call accept a result without their own field, but a parted scan must
             // end with a report. Both refusals leave it pending, so the next result still
             // completes it with return value 2.
             f.log.push_back(f.receive_error("session_id: 0 call_result { return_value: 0 }"));
             f.receive(
                 R"(session_id: 0 call_result { scan_sparse_file_parted { parted_scan_report { object: "c" } inode_info { size: 1 timestamp: 0 attributes: 0 } } return_value: 2 })");
             f.run();
         },
         {"busy", "get_ipc", start0, "begin_call (none)",
          R"(--> session_id: 0 call { scan_sparse_file_parted { id: "i" orig_path: "/f" inode_info { size: 1 timestamp: 2 attributes: 3 } } })",
          R"(part parted: ok 0 {parted_scan_report { object: "a" } parted_scan_report { object: "b" }})",
          "Invalid message format", "Invalid message format",
          R"(done parted: ok 2 {parted_scan_report { object: "c" } inode_info { size: 1 timestamp: 0 attributes: 0 }})"}},

        {"a result of another kind gives the pending kind an empty result and the return value",
         [](fixture_t& f) {
             const auto s = f.start();
             f.connect();
             f.engine.call(s, vl::GetVirusInfo(), f.done_with<vl::GetVirusInfoResult>("virus"));
             // The archive name is discarded. The virus completion gets an empty result, but keeps
             // the return value 6.
             f.receive(R"(session_id: 0 call_result { last_archive_name { archiver_name: "zip" } return_value: 6 })");
             f.run();
             f.engine.call(s, from_text<vl::GetNextFileHeader>("size: 0"),
                           f.done_with<vl::GetNextFileHeaderResult>("header"));
             f.receive("session_id: 0 call_result { return_value: 7 }");
             f.run();
         },
         {"busy", "get_ipc", start0, "--> session_id: 0 call { get_virus_info { } }", "done virus: ok 6 {}",
          "--> session_id: 0 call { get_next_file_header { size: 0 } }", "done header: ok 7 {}"}},

        {"a priority changed without a transport reaches the engine in the replayed start",
         [](fixture_t& f) {
             const auto s = f.start(1);
             // Without a transport the change is only stored: one start envelope goes out, with -5
             // in place of 1. After connecting, a change has an envelope of its own.
             f.engine.update_session(s, -5);
             f.connect();
             f.engine.update_session(s, 2);
         },
         {"busy", "get_ipc", start_of(0, " priority: -5"), "--> session_id: 0 update_session { priority: 2 }"}},

        {"a failed transport request ends the waiting sessions; the next session asks again",
         [](fixture_t& f) {
             const auto s = f.start();
             // Held for a transport that never comes, so no call envelope is logged. The
             // completion gets the refusal's text and return value 0.
             f.engine.call(s, from_text<vl::OpenArchive>("scan_archive: true"), f.done("open"));
             f.refuse("No uplink configured");
             f.run();
             f.start();
             // Only session 1 is started; session 0 ended with the refusal and is not replayed.
             f.connect();
         },
         {"busy", "get_ipc", "idle", "done open: No uplink configured 0", "busy", "get_ipc", start_of(1)}},

        {"messages for sessions that are not open are ignored",
         [](fixture_t& f) {
             const auto s = f.start();
             f.connect();
             // Id 5 was never handed out. The result, callback, part and alarm for it neither
             // throw nor reach the services.
             f.receive("session_id: 5 call_result { return_value: 1 }");
             f.receive("session_id: 5 callback { get_hdd_num { } }");
             f.receive("session_id: 5 call_result_part { }");
             f.receive("session_id: 5 alarm { }");
             f.receive(R"(session_id: 0 info { object: "now" })");
             f.engine.close_session(s);
             // The same holds for an id that was open once and has been closed.
             f.receive("session_id: 0 call_result { return_value: 1 }");
         },
         {"busy", "get_ipc", start0, R"(info object: "now")", "--> session_id: 0 alarm { }", "idle"}},

        {"a closed session's pending completions are dropped; one posted before still runs",
         [](fixture_t& f) {
             const auto s0 = f.start();
             const auto s1 = f.start();
             f.connect();
             f.engine.call(s0, vl::GetEngineVersion(), f.done("posted"));
             f.engine.call(s1, vl::GetApiVersion(), f.done("dropped"));
             // Posts the first completion, which is then out of the session's hands and runs with
             // value 1 even though the session is closed before run().
             f.receive("session_id: 0 call_result { return_value: 1 }");
             f.engine.close_session(s0);
             // The second call is still pending here. Closing drops its completion without calling
             // it, unlike a loss, which reports an error to each pending call.
             f.engine.close_session(s1);
             f.run();
         },
         {"busy", "get_ipc", start0, start_of(1), "--> session_id: 0 call { get_engine_version { } }",
          "--> session_id: 1 call { get_api_version { } }", "--> session_id: 0 alarm { }",
          "--> session_id: 1 alarm { }", "idle", "done posted: ok 1"}},
    };
    return table;
}

TEST(session_engine, scripted_conversations) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so ids start at 0 and the log is empty. An exception that
        // escapes a script ends the whole test, and the cases after it do not run.
        fixture_t f;
        c.script(f);
        EXPECT_EQ(f.take_log(), c.expected);
    }
}

// The six scanning calls announce themselves to the services, scan_file with its path.
TEST(session_engine, scanning_calls_are_announced) {
    fixture_t f;
    const auto s = f.start();
    f.connect();
    // Drops the start-up lines, so that the front of the log belongs to the call being examined.
    f.take_log();
    const auto boot = from_text<vl::ScanBoot>(
        R"(cure: false heuristic_analysis: false boot_buffer: "" drive: 0 head: 0 cylinder: 0 sector: 0 boot_type: -1)");
    const auto lba = from_text<vl::ScanBootLba>(
        R"(cure: false heuristic_analysis: false boot_buffer: "" drive: 0 head: 0 cylinder: 0 sector: 0 boot_type: 0 )"
        R"(lbaoffset_low: 0 lbaoffset_high: 0)");
    // clang-format off
    const std::vector<std::function<void()>> calls = {
        [&] { f.engine.call(s, from_text<vl::ScanFile>(R"(cure: true heuristic_analysis: true path: "/a" size: 0)"), f.done("")); },
        [&] { f.engine.call(s, boot, f.done("")); },
        [&] { f.engine.call(s, from_text<vl::ScanMemory>("memory_address: 1"), f.done("")); },
        [&] { f.engine.call(s, lba, f.done("")); },
        [&] { f.engine.call(s, sparse_file(), f.done_with<vl::ScanSparseFileResult>("")); },
        [&] { f.engine.call(s, parted_file(), f.done_parted("")); },
        [&] { f.engine.call(s, vl::UnknownVirusType(), f.done("")); },
        [&] { f.engine.call(s, from_text<vl::CloseArchive>(R"(archive_info { len: 1 compressed_len: 1 name: "" file: "" })"), f.done("")); },
        [&] { f.engine.call(s, from_text<vl::ExtractAndTestNextFile>(R"(archive_info { len: 1 compressed_len: 1 name: "" file: "" } heuristic_analysis: true)"), f.done_with<vl::ExtractAndTestNextFileResult>("")); },
    };
    // clang-format on
    std::vector<std::string> announced;
    for (const auto& call : calls) {
        call();
        // The announcement is logged ahead of the call's envelope, so looking at the first line is
        // enough. A call that is not announced has its envelope there and is recorded as "-".
        announced.push_back(f.log.front().rfind("begin_call", 0) == 0 ? f.log.front() : "-");
        f.take_log();
        // Each call must be finished before the next, or that one would be out of order. This one
        // result fits all nine: the parted scan needs the report, and the other kinds ignore a
        // field that is not theirs.
        f.receive(
            R"(session_id: 0 call_result { scan_sparse_file_parted { parted_scan_report { } } return_value: 0 })");
        f.run();
        f.take_log();
    }
    EXPECT_EQ(announced,
              (std::vector<std::string>{"begin_call /a", "begin_call (none)", "begin_call (none)", "begin_call (none)",
                                        "begin_call (none)", "begin_call (none)", "-", "-", "-"}));
}

// A session handle closes its session, unless the engine is gone by then.
TEST(session_engine, session_handle_closes_only_while_the_engine_exists) {
    fixture_t f;
    {
        tn::remote_engine::session_handle_t handle(f.engine, 8, 600, 0, &f.services, std::nullopt, &f.info);
        EXPECT_EQ(handle.session()->first, 0u);
        // Connected inside the scope, so that the handle's destructor has a transport on which to
        // send the alarm.
        f.connect();
    }
    EXPECT_EQ(f.take_log(),
              (std::vector<std::string>{"busy", "get_ipc", start0, "--> session_id: 0 alarm { }", "idle"}));

    // Destroyed after its engine: it must not touch it (the sanitizer build would see it).
    auto engine = std::make_unique<fixture_t::test_engine_t>(f);
    // This session belongs to the second engine, while the fixture's transport reports to the
    // first, so the request is left unanswered.
    auto handle =
        std::make_unique<tn::remote_engine::session_handle_t>(*engine, 8, 600, 0, &f.services, std::nullopt, &f.info);
    // The order of the two resets is the point: the handle must notice that its engine is gone.
    // Neither an alarm nor "idle" is expected afterwards.
    engine.reset();
    handle.reset();
    EXPECT_EQ(f.take_log(), (std::vector<std::string>{"busy", "get_ipc"}));
}

}  // namespace
