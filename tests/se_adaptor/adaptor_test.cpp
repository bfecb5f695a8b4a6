// The scan-engine adaptor over a real Unix socket: the test is a local scanning client with
// its own framing; behind the adaptor the remote scanner's uplink reaches, over a socket pair,
// the serving side of an uplink node whose engine is the scanning-engine stand-in process.
#include "support/brannd_peer.hpp"
#include "support/engine_loopback.hpp"
#include "support/framed_peer.hpp"
#include "support/local_engine_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/scan_engine_standin.hpp"
#include "support/temp_dir.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/channel/engine/remote_scanner.hpp"
#include "tn/channel/engine/uplink.hpp"
#include "tn/se/se.hpp"
#include "tn/service/engine/se_adaptor.hpp"
#include "tn/service/stat_hub.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace engine = tn::channel::engine;
namespace fs = std::filesystem;
using client_message_t = se::ClientMessage;
using server_message_t = se::ServerMessage;

// Name of the process's effective group, or an empty string when the group database has no entry
// for it. An unprivileged process may give its own files to this group, so the adaptor can put its
// socket into it without root.
std::string own_group() {
    const group* entry = ::getgrgid(::getegid());
    return entry ? entry->gr_name : "";
}

// What `stat -c '%A %G'` says of a path.
std::string mode_and_group(const fs::path& path) {
    // The shell sees the path inside single quotes, so the path must not contain one itself.
    // Asking the tool gives the mode as text, for example "srwxrwx--x" for a socket with mode
    // 0771.
    const std::string command = "stat -c '%A %G' '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    char line[256] = {};
    if (!out || !std::fgets(line, sizeof line, out.get())) {
        return "";
    }
    std::string text = line;
    // fgets keeps the newline that ends the line; without this cut the comparison with "srwxrwx--x
    // group" would fail.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Bytes of a file with the stand-in's marker at `marker` (none: a clean file).
std::string file_bytes(std::size_t size, std::optional<std::size_t> marker) {
    // The filler repeats the letters 'a' to 'w' with a period of 23, so byte 22 is 'w' and byte 23
    // is 'a' again. It is all lower case and so cannot form the upper-case marker by chance.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    if (marker) {
        // 17 is the length of the marker, so the replacement keeps the file size: with marker
        // 600000 it covers bytes 600000 to 600016. The offset must leave 17 bytes before the end,
        // or the string would grow, and an offset past the end throws.
        bytes.replace(*marker, 17, "TARND-TEST-MARKER");
    }
    return bytes;
}

// Sets the path and nothing else in the request body. Tests rely on this to see the defaults of
// options that a client leaves out, and add further options to the returned message themselves.
client_message_t scan_request(std::uint32_t serial, const std::string& path) {
    client_message_t message;
    message.set_tag(client_message_t::SCAN_FILE_REQUEST);
    message.set_serial(serial);
    message.mutable_scan_file_request()->set_path(path);
    return message;
}

// A message with a tag alone, without a serial or a request body. That is enough for the
// subscription messages; for the scan tags it is an incomplete message, which the refusal test
// uses on purpose.
client_message_t bare(client_message_t::ClientMessageTag tag) {
    client_message_t message;
    message.set_tag(tag);
    return message;
}

// Engine information that the uplink passes on to subscribers.
vl::SEAppInfo full_se_info(const std::string& fingerprint) {
    // Only the fingerprint differs from call to call, which lets the subscription test tell one
    // notification from the next.
    vl::SEAppInfo info;
    info.set_core_engine_version("7.1");
    info.set_core_fingerprint(fingerprint);
    info.set_base_stamp(5);
    info.set_max_forks(2);
    info.set_api_version(3);
    auto* base = info.add_virus_base();
    base->set_path("base");
    base->set_virus_records(1);
    base->set_version(1);
    base->set_timestamp(1);
    base->set_md5("m");
    base->set_load_result(0);
    base->set_order(1);
    base->set_type(2);
    base->set_sha1("s");
    return info;
}

// A local scanning client of the adaptor.
class client_t : public framed_peer_t {
public:
    client_t(boost::asio::io_context& io, const std::string& path) : framed_peer_t(io, path) {}

    // The answers that arrived, parsed.
    std::vector<server_message_t> answers() const {
        // Parses everything received so far on each call. A payload that does not parse marks the
        // test as failed but still takes its place in the list, so the indexes stay in step with
        // `payloads`.
        std::vector<server_message_t> parsed;
        for (const auto& payload : payloads) {
            server_message_t message;
            EXPECT_TRUE(message.ParseFromString(payload));
            parsed.push_back(std::move(message));
        }
        return parsed;
    }

    // Waits for the answer with the zero-based index n, counted from the start of the connection.
    // If the wait ends without it, the empty message makes the caller's expectations fail instead
    // of an index running past the end.
    server_message_t answer(std::size_t n) {
        run_until_received(n + 1);
        return n < payloads.size() ? answers()[n] : server_message_t{};
    }

    // Sends a request and waits for its one answer.
    server_message_t ask(const client_message_t& request) {
        // The count before sending is the index of the next answer. This holds only while no other
        // message can arrive first, so a request that asks for progress reports has to go through
        // result_of instead.
        const std::size_t before = payloads.size();
        send(request);
        return answer(before);
    }

    // Sends a scan request and waits for its result, past the progress reports before it; an
    // empty message if none came.
    server_message_t result_of(const client_message_t& request) {
        // Walks the answers from the first one after the request. With 2 payloads already there
        // and two progress reports coming, indexes 2 and 3 are passed over and index 4, the result
        // with the right serial, is returned. An index still beyond the payloads after the wait
        // means that nothing more came, which ends the loop.
        std::size_t next = payloads.size();
        send(request);
        for (;; ++next) {
            const auto message = answer(next);
            if (next >= payloads.size() ||
                (message.tag() == server_message_t::SCAN_FILE_RESULT && message.serial() == request.serial())) {
                return message;
            }
        }
    }
};

class se_adaptor_test : public ::testing::Test {
protected:
    // Only fills the configuration. The adaptor reads it at reload, so a test may still change it
    // before start_adaptor, or afterwards with another reload.
    se_adaptor_test() {
        config.set_scan_engine_adaptor_path(socket_path.string());
        config.set_trusted_group(own_group());
        config.set_temp_dir((dir.path() / "tmp").string());
    }

    // The uplink node with a stand-in started with these switches (and a record file).
    void start_uplink_node(std::vector<std::string> switches = {}) {
        // Each step needs the one before it: the aux directory and the engine process come first,
        // then the local link, the serving side over that link, and last the provider that leads
        // the uplink there. Tests that skip this call run with no uplink configured.
        fs::create_directory(aux_dir);
        switches.insert(switches.end(), {"--record", record.string()});
        standin.emplace(engine_socket, switches);
        local.emplace(io, connector);
        serving.emplace(*local, aux_dir.string(), &info);
        uplink.set_provider(std::make_unique<loopback_provider_t>(io, *serving, channels));
    }

    // The reload is what makes the temporary directory and binds the socket, so clients can
    // connect only after it. A test that expects the first reload to fail creates the adaptor
    // itself.
    void start_adaptor() {
        adaptor.emplace(io, scanner, config, stats);
        adaptor->reload();
    }

    // Each call writes the same path and truncates what was there, so an earlier scan must be over
    // before the next call. The stream is a temporary that closes at the end of its statement, so
    // the bytes are in the file when the path is returned.
    std::string scanned_file(std::size_t size, std::optional<std::size_t> marker) {
        const auto path = (dir.path() / "scanned").string();
        std::ofstream(path, std::ios::binary) << file_bytes(size, marker);
        return path;
    }

    struct aborted_scan_t {
        std::string path;
        bool infected;
        vl::ScanReport report;
    };
    // The reports of an infected file and a clean one (1 MiB each) on an engine started with
    // the fault switch `fault`, which aborts both scans.
    std::vector<aborted_scan_t> aborted_scans(const std::string& fault) {
        start_uplink_node({"--fault", fault});
        start_adaptor();
        client_t client(io, socket_path.string());
        std::vector<aborted_scan_t> scans;
        // Both scans use one connection, one after the other, because ask waits for the answer
        // before the file is overwritten. The marker at offset 100 sits near the start of the 1
        // MiB, so the engine finds it before it gives up.
        for (const bool infected : {true, false}) {
            const auto path = scanned_file(1 << 20, infected ? std::optional<std::size_t>(100) : std::nullopt);
            scans.push_back({path, infected, client.ask(scan_request(1, path)).scan_report()});
        }
        return scans;
    }

    // The stand-in's record lines that contain `part`.
    std::vector<std::string> record_lines(const std::string& part) {
        // Reads the record from the start each time, and a record that does not exist yet gives no
        // lines. Tests therefore take the count before a request and compare it afterwards. The
        // match is a plain substring, so `part` must have the same spacing as the record, as in
        // "kind": "alarm".
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (line.find(part) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    log_capture_t log;
    temp_dir_t dir;
    fs::path aux_dir = dir.path() / "aux";
    fs::path record = dir.path() / "record.jsonl";
    fs::path socket_path = dir.path() / "adaptor.sock";
    std::string engine_socket = (dir.path() / "se.sock").string();
    std::optional<scan_engine_standin_t> standin;
    boost::asio::io_context io;
    connector_t connector{io, engine_socket};
    std::optional<tn::se::se_t> local;
    info_t info;
    std::optional<engine::clients_t> serving;
    // Handed to the loopback provider and read by the tests as the number of channels opened to
    // the serving side.
    int channels = 0;
    engine::uplink_t uplink{io};
    // The same directory as the configuration's temp_dir. It does not exist yet at this point; the
    // adaptor's reload creates it.
    engine::remote_scanner_t scanner{io, uplink, (dir.path() / "tmp").string()};
    brannd_peer_t brannd{io};
    tie_owner_t tie_owner;
    tn::brannd::tie_t tie{&tie_owner, brannd.daemon_stream()};
    tn::service::stat_hub_t stats{io, tie};
    vl::TarnDConfig config;
    // Optional so that a test can create it late or destroy it early and watch what its end does
    // to the clients and the socket file.
    std::optional<tn::service::engine::se_adaptor_t> adaptor;
};

TEST_F(se_adaptor_test, names_clients_and_counts_them) {
    start_adaptor();
    EXPECT_TRUE(fs::is_directory(dir.path() / "tmp"));
    // `has` takes the line with its level number in front, where 0 is debug; `contains` looks for
    // the text alone.
    EXPECT_TRUE(log.has("2 ScanEngine adaptor: accepting local clients at " + socket_path.string()));
    std::optional<client_t> first(std::in_place, io, socket_path.string());
    client_t second(io, socket_path.string());
    // Waiting for client 1 means that both have been accepted. The numbers start at 0 in the order
    // of connection, so closing `first` must stop client 0 and leave client 1 alone.
    first->run_until([&] { return log.contains("SE adaptor client 1: started"); });
    EXPECT_EQ(log.count("SE adaptor client 0: started"), 1);
    first->close();
    first->run_until([&] { return log.contains("SE adaptor client 0: stopped"); });
    EXPECT_FALSE(log.contains("SE adaptor client 1: stopped"));

    // Two in, one out by itself, then the other when the adaptor goes.
    stats.reload();
    brannd.run_until_received(1);
    vl::TarnD2BranndMessage report;
    ASSERT_TRUE(report.ParseFromString(brannd.payloads[0]));
    EXPECT_EQ(report.stat().se_adaptor().in(), 2u);
    EXPECT_EQ(report.stat().se_adaptor().out(), 1u);
    adaptor.reset();
    second.run_until([&] { return second.end_of_file; });
    brannd.run_until_received(2);
    ASSERT_TRUE(report.ParseFromString(brannd.payloads[1]));
    // The counters cover the time since the previous report rather than the whole run: two clients
    // have gone by now, but the first report already held one of them, so this one says 1 and not
    // 2.
    EXPECT_EQ(report.stat().se_adaptor().out(), 1u);
    EXPECT_FALSE(fs::exists(socket_path));
}

// Answers that come without the engine, or from it, for one request each.
TEST_F(se_adaptor_test, scan_answers) {
    start_uplink_node();
    start_adaptor();
    fs::create_directory(dir.path() / "sub");
    const auto infected = scanned_file(1 << 20, 600000);
    struct row_t {
        const char* what;
        std::string path;
        int error;
        bool virus;
    };
    // The first three rows fail before any engine is asked, each with its own error code. The
    // marker of the last one lies at 600000 of 1048576 bytes, past the middle of the file.
    const row_t rows[] = {
        {"relative path", "relative/file", vl::SE_PATH_NOT_ABSOLUTE, false},
        {"missing file", (dir.path() / "missing").string(), vl::SE_FILE_NOT_FOUND, false},
        {"directory", (dir.path() / "sub").string(), vl::SE_UNEXPECTED_ERROR, false},
        {"infected file", infected, 0, true},
    };
    client_t client(io, socket_path.string());
    std::uint32_t serial = 40;
    // The serials run from 41 to 44, a new one for each row, so an answer that belongs to an
    // earlier request would be noticed.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto answer = client.ask(scan_request(++serial, row.path));
        EXPECT_EQ(answer.tag(), server_message_t::SCAN_FILE_RESULT);
        EXPECT_EQ(answer.serial(), serial);
        EXPECT_EQ(answer.scan_report().object(), row.path);
        EXPECT_EQ(answer.scan_report().error(), row.error);
        EXPECT_EQ(answer.scan_report().virus_size() > 0, row.virus);
    }
    EXPECT_TRUE(log.contains("SE adaptor client 0: scan relative/file"));
    EXPECT_TRUE(
        log.contains("SE adaptor client 0: cannot scan \"" + (dir.path() / "sub").string() + "\": Not a regular file"));
    // Only the infected file reached the engine: the relative path touched nothing.
    EXPECT_EQ(record_lines("\"event\": \"scan\"").size(), 1u);
    EXPECT_EQ(channels, 1);

    // A boot scan is turned down, but as an answer and not by ending the connection: it has its
    // own result tag, the request's serial, and the device path as the object.
    auto boot = bare(client_message_t::SCAN_BOOT_REQUEST);
    boot.set_serial(7);
    boot.mutable_scan_boot_request()->set_path("/dev/ada0");
    const auto answer = client.ask(boot);
    EXPECT_EQ(answer.tag(), server_message_t::SCAN_BOOT_RESULT);
    EXPECT_EQ(answer.serial(), 7u);
    EXPECT_EQ(answer.scan_report().object(), "/dev/ada0");
    EXPECT_EQ(answer.scan_report().error(), vl::SE_UNEXPECTED_ERROR);
}

TEST_F(se_adaptor_test, without_an_uplink_the_engine_is_not_ready) {
    start_adaptor();
    const auto path = scanned_file(100, std::nullopt);
    client_t client(io, socket_path.string());
    auto request = scan_request(3, path);
    // Heuristic analysis is on when a client leaves it out, so false here shows that the report of
    // a scan that never started still carries the client's own choice.
    request.mutable_scan_file_request()->set_heuristic_analysis(false);
    const auto answer = client.ask(request);
    EXPECT_EQ(answer.serial(), 3u);
    EXPECT_EQ(answer.scan_report().object(), path);
    EXPECT_EQ(answer.scan_report().error(), vl::SE_ENGINE_NOT_READY);
    EXPECT_FALSE(answer.scan_report().heuristic_analysis());
    EXPECT_TRUE(log.contains("cannot scan \"" + path + "\": No uplink configured"));
}

// An engine that gives up after it found something: the client still learns what it found.
TEST_F(se_adaptor_test, aborted_scan_keeps_its_detections) {
    for (const auto& scan : aborted_scans("alarm-mid-scan")) {
        SCOPED_TRACE(scan.infected ? "infected" : "clean so far");
        EXPECT_EQ(scan.report.object(), scan.path);
        EXPECT_EQ(scan.report.error(), vl::SE_UNEXPECTED_ERROR);
        EXPECT_TRUE(scan.report.heuristic_analysis());
        // The clean file must report the error with no detection, which shows that the one in the
        // infected case comes from the engine and is not made up for every abort.
        ASSERT_EQ(scan.report.virus_size(), scan.infected ? 1 : 0);
        if (scan.infected) {
            EXPECT_EQ(scan.report.virus(0).name(), "Test.Marker");
        }
    }
}

// An abort whose report already holds the engine's own error reaches the client as the engine
// made it: that error, the object, its size and what was found, none of it replaced.
TEST_F(se_adaptor_test, aborted_scan_keeps_the_engines_own_error) {
    for (const auto& scan : aborted_scans("alarm-with-error")) {
        SCOPED_TRACE(scan.infected ? "infected" : "clean so far");
        EXPECT_EQ(scan.report.error(), vl::SE_NO_ACCESS) << scan.report.ShortDebugString();
        EXPECT_EQ(scan.report.object(), scan.path);
        EXPECT_EQ(scan.report.size(), 1u << 20) << scan.report.ShortDebugString();
        ASSERT_EQ(scan.report.virus_size(), scan.infected ? 1 : 0);
        if (scan.infected) {
            EXPECT_EQ(scan.report.virus(0).name(), "Test.Marker");
        }
    }
}

TEST_F(se_adaptor_test, priority_reaches_the_engine) {
    start_uplink_node();
    start_adaptor();
    const auto path = scanned_file(100, std::nullopt);
    client_t client(io, socket_path.string());
    struct row_t {
        const char* what;
        std::optional<int> priority;  // as sent, raw
        std::optional<int> at_engine;
    };
    // The client's three levels are spread over the engine's scale: 1 stays 1, 2 becomes 4 and 3
    // becomes 7. A value that the enumeration lacks counts as no priority, and the scan still
    // runs.
    const row_t rows[] = {
        {"HIGH", 1, 1},
        {"MEDIUM", 2, 4},
        {"LOW", 3, 7},
        {"absent", std::nullopt, std::nullopt},
        {"outside the enumeration", 9, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t sessions = record_lines("\"kind\": \"start_session\"").size();
        auto request = scan_request(1, path);
        std::string payload = request.SerializeAsString();
        if (row.priority) {
            // The bytes are appended by hand because the generated setter takes only enumeration
            // values. The key is 5 * 8 + 0 = 40 = 0x28, and a value below 128 fits in one varint
            // byte. Protobuf accepts fields in any order, so the end of the message is a valid
            // place.
            payload += std::string{0x28, static_cast<char>(*row.priority)};  // field 5, varint
        }
        client.send_payload(payload);
        // The argument is evaluated before the wait, so this waits for one answer more than there
        // are now. The session start is in the record by then.
        client.answer(client.payloads.size());
        const auto starts = record_lines("\"kind\": \"start_session\"");
        ASSERT_EQ(starts.size(), sessions + 1);
        const std::string& start = starts.back();
        if (row.at_engine) {
            // The space after the number keeps a priority of 1 from matching 10 or more.
            EXPECT_NE(start.find("priority: " + std::to_string(*row.at_engine) + " "), std::string::npos) << start;
        } else {
            EXPECT_EQ(start.find("priority: "), std::string::npos) << start;
        }
    }
}

// Every option of the request reaches the engine's call, each at its default when the client
// left it out; the engine's options the protocol has no field for stay unset.
TEST_F(se_adaptor_test, scan_options_reach_the_engine) {
    start_uplink_node();
    start_adaptor();
    const auto path = scanned_file(100, std::nullopt);
    client_t client(io, socket_path.string());
    // Every value differs from its default in the second row, and the numbers differ from each
    // other, so an option that is dropped or swapped with another shows up in the engine's call.
    auto given = scan_request(1, path);
    auto* options = given.mutable_scan_file_request();
    options->set_scan_timeout_ms(1234);
    options->set_cure(true);
    options->set_heuristic_analysis(false);
    options->set_packer_max_level(1);
    options->set_archive_max_level(2);
    options->set_mail_max_level(3);
    options->set_container_max_level(4);
    options->set_max_compression_ratio(55);
    options->set_max_size_to_extract(66);
    options->set_info_interval_ms(77);
    options->set_shell_trace(true);
    options->set_list_clean_items(true);
    options->set_report_component_info(true);
    struct row_t {
        const char* what;
        client_message_t request;
        std::string options;
    };
    // The expected text runs from the opening brace to the closing one, so an option set beyond
    // these would break the match. The default of max_size_to_extract is 2^64 - 1, the largest
    // 64-bit value, which means no limit in practice.
    const row_t rows[] = {
        {"all given", given,
         "scan_options { scan_timeout_ms: 1234 cure: true heuristic_analysis: false packer_max_level: 1 "
         "archive_max_level: 2 mail_max_level: 3 container_max_level: 4 max_compression_ratio: 55 "
         "list_clean_items: true shell_trace: true max_size_to_extract: 66 report_component_info: true "
         "info_interval_ms: 77 }"},
        {"none given", scan_request(2, path),
         "scan_options { scan_timeout_ms: 0 cure: false heuristic_analysis: true packer_max_level: 8 "
         "archive_max_level: 8 mail_max_level: 8 container_max_level: 8 max_compression_ratio: 500 "
         "list_clean_items: false shell_trace: false max_size_to_extract: 18446744073709551615 "
         "report_component_info: false info_interval_ms: 0 }"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t calls = record_lines("\"kind\": \"call.scan_sparse_file\"").size();
        // The first row asks for progress every 77 ms, so reports may come before the result and
        // have to be passed over.
        const auto result = client.result_of(row.request);
        EXPECT_EQ(result.tag(), server_message_t::SCAN_FILE_RESULT);
        EXPECT_EQ(result.scan_report().error(), 0);
        const auto lines = record_lines("\"kind\": \"call.scan_sparse_file\"");
        ASSERT_EQ(lines.size(), calls + 1);
        EXPECT_NE(lines.back().find(row.options), std::string::npos) << lines.back();
    }
}

// Progress of a scan goes to its client under the request's serial, before the result.
TEST_F(se_adaptor_test, progress_under_the_serial) {
    start_uplink_node();
    start_adaptor();
    const auto path = scanned_file(1 << 20, std::nullopt);
    client_t client(io, socket_path.string());
    auto request = scan_request(9, path);
    // With an interval of 1 ms, a scan of 1 MiB lasts long enough for at least one report, which
    // the check for two answers or more depends on.
    request.mutable_scan_file_request()->set_info_interval_ms(1);
    client.send(request);
    client.run_until([&] {
        const auto answers = client.answers();
        return !answers.empty() && answers.back().tag() == server_message_t::SCAN_FILE_RESULT;
    });
    const auto answers = client.answers();
    ASSERT_GE(answers.size(), 2u);
    // Every answer but the last must be a progress report; the last one is the result that ended
    // the wait.
    for (std::size_t n = 0; n + 1 < answers.size(); ++n) {
        EXPECT_EQ(answers[n].tag(), server_message_t::SCAN_FILE_INFO);
        EXPECT_EQ(answers[n].serial(), 9u);
        ASSERT_EQ(answers[n].scan_info().object_size(), 1);
        EXPECT_EQ(answers[n].scan_info().object(0), path);
    }
    EXPECT_EQ(answers.back().serial(), 9u);
}

// With engine_debug_ipc on, every message in and out is traced at debug level; the report's
// object, a bytes field, shows as text.
TEST_F(se_adaptor_test, trace) {
    config.set_engine_debug_ipc(true);
    start_adaptor();
    client_t client(io, socket_path.string());
    // A relative path is answered without the engine, so no uplink is needed here. The quote in it
    // shows the difference between the fields: the request's path is printed with escapes, the
    // report's object as it is.
    client.ask(scan_request(4, "a\"b"));
    EXPECT_TRUE(log.has("0 SE adaptor client 0: --> tag: SCAN_FILE_REQUEST serial: 4 "
                        "scan_file_request: { path: \"a\\\"b\" }"))
        << log.dump();
    EXPECT_TRUE(log.has("0 SE adaptor client 0: <-- tag: SCAN_FILE_RESULT serial: 4 "
                        "scan_report: { object: a\"b error: 1 }"))
        << log.dump();

    // The switch takes effect at the reload and also for the connection that is already open. The
    // log is cleared so that the earlier traces do not count.
    config.set_engine_debug_ipc(false);
    adaptor->reload();
    log.clear();
    client.ask(scan_request(5, "c"));
    EXPECT_FALSE(log.contains("-->")) << log.dump();
}

TEST_F(se_adaptor_test, info_subscription) {
    start_uplink_node();
    start_adaptor();
    client_t client(io, socket_path.string());
    client.send(bare(client_message_t::UNSUBSCRIBE_INFO));  // without a subscription: nothing
    client.send(bare(client_message_t::SUBSCRIBE_INFO));
    client.send(bare(client_message_t::SUBSCRIBE_INFO));
    // The prefix in the searched text keeps "unsubscribe info" from being counted as a
    // subscription. The log lines show only that the adaptor read the messages, so the short run
    // after this lets the subscription reach the serving side before the information changes.
    client.run_until([&] { return log.count("SE adaptor client 0: subscribe info") == 2 && channels == 1; });
    client.run_for(100ms);
    info.se_info(full_se_info("fp-1"));
    const auto notification = client.answer(0);
    EXPECT_EQ(notification.tag(), server_message_t::INFO_NOTIFICATION);
    EXPECT_FALSE(notification.has_serial());
    EXPECT_EQ(notification.info().core_fingerprint(), "fp-1");
    EXPECT_EQ(notification.info().core_engine_version(), "7.1");
    // Two subscribe messages were sent; a second subscription would deliver its own copy within
    // this time.
    client.run_for(200ms);
    EXPECT_EQ(client.payloads.size(), 1u) << "one subscription";

    client.send(bare(client_message_t::UNSUBSCRIBE_INFO));
    client.run_until([&] { return log.contains("SE adaptor client 0: unsubscribe info"); });
    info.se_info(full_se_info("fp-2"));
    client.run_for(200ms);
    EXPECT_EQ(client.payloads.size(), 1u);
    EXPECT_FALSE(client.end_of_file);
}

TEST_F(se_adaptor_test, refused_messages_end_the_connection) {
    start_adaptor();
    auto without_serial = scan_request(1, "/x");
    without_serial.clear_serial();
    auto boot_without_request = bare(client_message_t::SCAN_BOOT_REQUEST);
    boot_without_request.set_serial(1);
    struct row_t {
        const char* what;
        std::string payload;
        std::string logged;
    };
    // The raw rows are protobuf by hand: 0x08 is the key of field 1, the tag, here with the value
    // 9, and 0x10 is the key of field 2, so the tag is absent. In "abc" the first byte is 0x61 =
    // 12 * 8 + 1, a field with a fixed 8-byte value, and only two bytes follow.
    const row_t rows[] = {
        {"scan without serial", without_serial.SerializePartialAsString(), "se.ClientMessage: invalid message format"},
        {"scan without request", bare(client_message_t::SCAN_FILE_REQUEST).SerializeAsString(),
         "se.ClientMessage: invalid message format"},
        {"boot scan without request", boot_without_request.SerializeAsString(),
         "se.ClientMessage: invalid message format"},
        {"shell message", bare(client_message_t::REMOTE_SHELL_MESSAGE).SerializeAsString(), "unexpected message"},
        {"tag outside the enumeration", std::string{0x08, 0x09}, "se.ClientMessage: invalid message format"},
        {"no tag", std::string{0x10, 0x01}, "se.ClientMessage: invalid message format"},
        {"garbage", "abc", "se.ClientMessage: invalid message format"},
    };
    int number = 0;
    // Each row needs a new connection because the refusal ends the last one. The name follows the
    // adaptor's numbering, which goes up by one for each client, so the log check cannot be met by
    // an earlier row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "SE adaptor client " + std::to_string(number++);
        client_t client(io, socket_path.string());
        client.send_payload(row.payload);
        client.run_until([&] { return client.end_of_file; });
        EXPECT_TRUE(client.payloads.empty());
        EXPECT_TRUE(log.has("1 " + name + ": " + row.logged)) << log.dump();
    }
}

// A client that goes while its scan runs: the scan is abandoned, and on the uplink node its
// engine session and aux file are closed.
TEST_F(se_adaptor_test, client_gone_mid_scan) {
    start_uplink_node({"--fault", "hang"});
    start_adaptor();
    const auto path = scanned_file(1 << 20, std::nullopt);
    {
        client_t client(io, socket_path.string());
        client.send(scan_request(1, path));
        // Waits until the engine itself reports that it hangs. Closing the client sooner could end
        // the scan before a session or an aux file existed, and the test would prove nothing.
        client.run_until([&] { return !record_lines("\"event\": \"hanging\"").empty(); });
        EXPECT_EQ(scanner.running_scans(), 1u);
        EXPECT_FALSE(fs::is_empty(aux_dir));
    }
    // The client closed its socket at the end of the block, so the loop is run directly from here
    // on. The adaptor drops its scan at once, while the uplink node learns of it over the channel
    // and needs the further wait below.
    ASSERT_TRUE(run_until(io, [&] { return log.contains("SE adaptor client 0: stopped"); }));
    EXPECT_EQ(scanner.running_scans(), 0u);
    EXPECT_TRUE(run_until(io, [&] { return fs::is_empty(aux_dir) && !record_lines("\"kind\": \"alarm\"").empty(); }));
    EXPECT_FALSE(log.contains("cannot scan"));
}

TEST_F(se_adaptor_test, rebinds_only_when_the_path_changes) {
    start_adaptor();
    // Connecting to a Unix socket on Linux needs write permission, so mode 0771 admits the owner
    // and the group and keeps others out.
    EXPECT_EQ(mode_and_group(socket_path), "srwxrwx--x " + own_group());
    struct stat before {};
    ASSERT_EQ(::stat(socket_path.c_str(), &before), 0);
    client_t client(io, socket_path.string());
    client.run_until([&] { return log.contains("SE adaptor client 0: started"); });

    adaptor->reload();
    struct stat after {};
    ASSERT_EQ(::stat(socket_path.c_str(), &after), 0);
    // The same inode and a single "accepting" line show that the reload left the socket alone;
    // clients that connect during a reload are not turned away.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(log.count("accepting local clients at"), 1);

    const fs::path moved = dir.path() / "moved.sock";
    config.set_scan_engine_adaptor_path(moved.string());
    adaptor->reload();
    EXPECT_FALSE(fs::exists(socket_path));
    EXPECT_EQ(mode_and_group(moved), "srwxrwx--x " + own_group());
    client_t second(io, moved.string());
    second.run_until([&] { return log.contains("SE adaptor client 1: started"); });
    // The client of the old path stays.
    EXPECT_FALSE(log.contains("SE adaptor client 0: stopped"));
    EXPECT_EQ(client.ask(scan_request(5, "relative")).scan_report().error(), vl::SE_PATH_NOT_ABSOLUTE);

    // Without a path the adaptor stops listening and removes its socket file, and the reload
    // counts as a success.
    config.clear_scan_engine_adaptor_path();
    adaptor->reload();
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(log.contains("ScanEngine adaptor: not accepting local clients"));
}

// A reload that cannot bind fails, and leaves the adaptor listening nowhere rather than on
// the old path or on a socket without its group; the next good reload binds again.
TEST_F(se_adaptor_test, failed_bind_leaves_nothing_bound) {
    start_adaptor();
    const std::string good = socket_path.string();
    // The directory, a slash and the rest make 121 bytes, more than a Unix socket address can
    // hold. The row below comes to exactly 104, one over the adaptor's own limit of 103. Both sums
    // need a temporary directory path shorter than that.
    const std::string long_path = (dir.path() / std::string(120 - dir.path().string().size(), 'x')).string();
    struct row_t {
        const char* what;
        std::string path;
        std::string group;
        std::string error;
    };
    const row_t rows[] = {
        {"path over 103 bytes", long_path, own_group(), "Cannot bind to " + long_path + ": File name too long"},
        {"104 bytes", (dir.path() / std::string(104 - dir.path().string().size() - 1, 'y')).string(), own_group(),
         "File name too long"},
        {"missing directory", (dir.path() / "none" / "a.sock").string(), own_group(), "No such file or directory"},
        {"no such group", (dir.path() / "b.sock").string(), "no-such-group-tarnd",
         "Cannot get gid for group no-such-group-tarnd: No such group"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        config.set_scan_engine_adaptor_path(row.path);
        config.set_trusted_group(row.group);
        std::string error;
        try {
            adaptor->reload();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        // The old socket is given up even though the new one could not be bound, and the failed
        // path has no file left either, also when only the group was wrong.
        EXPECT_FALSE(fs::exists(good));
        EXPECT_FALSE(fs::exists(row.path));

        // The same adaptor object recovers from each failure, and the answered request shows that
        // it really serves the path again. It also restores the starting point for the next row.
        config.set_scan_engine_adaptor_path(good);
        config.set_trusted_group(own_group());
        adaptor->reload();
        client_t client(io, good);
        EXPECT_EQ(client.ask(scan_request(1, "relative")).scan_report().error(), vl::SE_PATH_NOT_ABSOLUTE);
    }
}

TEST_F(se_adaptor_test, temp_dir_that_cannot_be_made_fails_the_reload) {
    // Two levels are missing and only the last one is ever created, so making the directory fails
    // with ENOENT.
    config.set_temp_dir((dir.path() / "none" / "tmp").string());
    adaptor.emplace(io, scanner, config, stats);
    try {
        adaptor->reload();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the text.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot create directory " + config.temp_dir(), 0), 0u) << e.what();
    }
    // The directory comes before the bind, so a reload that fails here has not opened a socket.
    EXPECT_FALSE(fs::exists(socket_path));
    // A plain file in the directory's place has to fail as well, although something exists at that
    // path.
    std::ofstream(dir.path() / "file") << "x";
    config.set_temp_dir((dir.path() / "file").string());
    EXPECT_THROW(adaptor->reload(), boost::system::system_error);
    config.set_temp_dir((dir.path() / "tmp").string());
    adaptor->reload();
    adaptor->reload();  // an existing directory is fine
    EXPECT_TRUE(fs::exists(socket_path));
}

}  // namespace
