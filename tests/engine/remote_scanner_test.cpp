// Remote scans end to end in one process: the remote scanner and the engine channel uplink
// of the requesting node, a channel over a socket pair, the serving side of the uplink node
// with its aux files, and its local engine client talking to the scanning-engine stand-in,
// a real process.
#include "support/engine_loopback.hpp"
#include "support/local_engine_doubles.hpp"
#include "support/loop_escape.hpp"
#include "support/run_loop.hpp"
#include "support/scan_engine_standin.hpp"
#include "support/temp_dir.hpp"
#include "tn/channel/engine/clients.hpp"
#include "tn/channel/engine/remote_scanner.hpp"
#include "tn/channel/engine/uplink.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/se/se.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// A read fault for one file: while armed, every read of a descriptor open on that inode whose
// bytes start in [from, to) fails with EIO, as a failing disk would; all other reads (and all
// reads while disarmed) go to the system unchanged. While counting, the bytes that pread()
// gets from that inode add up in `bytes_read`. This program's read() and pread() take the
// place of the C library's.
namespace read_fault {
std::atomic<bool> armed{false};
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> bytes_read{0};
dev_t device = 0;
ino_t inode = 0;
off_t from = 0;
off_t to = 0;

bool is_the_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool fails(int fd, off_t offset) { return armed.load() && is_the_file(fd) && offset >= from && offset < to; }
}  // namespace read_fault

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    if (read_fault::armed.load() && read_fault::fails(fd, ::lseek(fd, 0, SEEK_CUR))) {
        errno = EIO;
        return -1;
    }
    return ::syscall(SYS_read, fd, buf, count);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    if (read_fault::fails(fd, offset)) {
        errno = EIO;
        return -1;
    }
    const auto got = ::syscall(SYS_pread64, fd, buf, count, offset);
    if (got > 0 && read_fault::counting.load() && read_fault::is_the_file(fd)) {
        read_fault::bytes_read += static_cast<std::uint64_t>(got);
    }
    return got;
}

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return pread64(fd, buf, count, offset); }

namespace {

using namespace std::chrono_literals;
namespace engine = tn::channel::engine;
namespace fs = std::filesystem;
using socket_t = boost::asio::local::stream_protocol::socket;

// At most `limit` bytes from the start of the file.
std::string read_up_to(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Whether the file holds exactly `expected`, read no further than one byte past it: a file a
// fault made longer fails the check without being taken into memory.
bool holds(const fs::path& path, const std::string& expected) {
    return read_up_to(path, expected.size() + 1) == expected;
}

std::size_t open_fd_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Bytes of a file with the stand-in's marker at `marker` (none: a clean file).
std::string file_bytes(std::size_t size, std::optional<std::size_t> marker) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    if (marker) {
        bytes.replace(*marker, 17, "TARND-TEST-MARKER");
    }
    return bytes;
}

struct outcome_t {
    bool done = false;
    std::exception_ptr exception;
    std::string error;
    vl::ScanReport report;
};

class remote_scanner_test : public ::testing::Test {
protected:
    // The uplink node with a stand-in started with these switches (and a record file).
    void start_uplink_node(std::vector<std::string> switches = {}) {
        fs::create_directory(aux_dir);
        switches.insert(switches.end(), {"--record", record.string()});
        standin.emplace(socket, switches);
        local.emplace(io, connector);
        clients.emplace(*local, aux_dir.string(), &info);
        uplink.set_provider(std::make_unique<loopback_provider_t>(io, *clients, channels));
    }

    engine::remote_scanner_t::scan_handle_t start_scan(const std::string& path, bool cure, outcome_t& outcome) {
        vl::ScanOptions options;
        options.set_cure(cure);
        return scanner.scan_file(
            path, options, std::nullopt,
            [&outcome](std::exception_ptr error, vl::ScanReport report) {
                outcome.done = true;
                outcome.exception = error;
                if (error) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        outcome.error = e.what();
                    }
                }
                outcome.report = std::move(report);
            },
            nullptr);
    }

    outcome_t scan(const std::string& path, bool cure) {
        outcome_t outcome;
        start_scan(path, cure, outcome);
        EXPECT_TRUE(run_until(io, [&] { return outcome.done; }));
        return outcome;
    }

    // The stand-in's counters of its sparse-file scans.
    std::vector<std::string> scan_records() {
        std::vector<std::string> scans;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"event\": \"scan\"") != std::string::npos) {
                scans.push_back(line);
            }
        }
        return scans;
    }

    bool aux_dir_empty() { return fs::is_empty(aux_dir); }

    temp_dir_t dir;
    fs::path aux_dir = dir.path() / "aux";
    fs::path record = dir.path() / "record.jsonl";
    std::string socket = (dir.path() / "se.sock").string();
    std::optional<scan_engine_standin_t> standin;
    boost::asio::io_context io;
    connector_t connector{io, socket};
    std::optional<tn::se::se_t> local;
    info_t info;
    std::optional<engine::clients_t> clients;
    int channels = 0;
    engine::uplink_t uplink{io};
    engine::remote_scanner_t scanner{io, uplink, (dir.path() / "tmp").string()};
};

TEST_F(remote_scanner_test, scans_and_cures) {
    struct row_t {
        const char* what;
        std::size_t size;
        std::optional<std::size_t> marker;
        std::vector<std::string> switches;
        bool cure;
        // Expected: a virus found, the report's cure flags and error, and the local file after.
        bool infected;
        bool cured;
        bool cured_by_deletion;
        int error;
        std::optional<std::string> file_after;  // none: gone
        std::string renamed_to;                 // where the file went, if renamed
    };
    const auto with_marker = file_bytes(1 << 20, 600000);
    auto zeroed = with_marker;
    zeroed.replace(600000, 17, std::string(17, '\0'));
    const std::string renamed = (dir.path() / "renamed").string();
    // clang-format off
    const std::vector<row_t> rows = {
        {"empty", 0, std::nullopt, {}, false, false, false, false, 0, "", ""},
        {"16384 bytes", 16384, std::nullopt, {}, false, false, false, false, 0, file_bytes(16384, std::nullopt), ""},
        {"1 MiB, marker", 1 << 20, 600000, {}, false, true, false, false, 0, with_marker, ""},
        {"no cure, engine reports another size", 1 << 20, 600000, {"--inode-size", "1000"}, false, true, false, false, 0, with_marker, ""},
        {"cure by zeroing", 1 << 20, 600000, {"--cure", "zero", "--inode-info"}, true, true, true, false, 0, zeroed, ""},
        {"cure by deletion", 1 << 20, 600000, {"--cure", "delete"}, true, true, true, true, 0, std::nullopt, ""},
        {"cure by rename", 1 << 20, 600000, {"--cure", "rename=" + renamed}, true, true, true, false, 0, std::nullopt,
         renamed},
        {"rename to another directory", 1 << 20, 600000,
         {"--cure", "rename=" + (dir.path() / "tmp" / "elsewhere").string()}, true, true, false, false,
         vl::SE_UNEXPECTED_ERROR, with_marker, ""},
        {"shrunk by the cure", 1 << 20, 600000, {"--cure", "zero", "--inode-size", "1000"}, true, true, true, false, 0,
         with_marker.substr(0, 1000), ""},
    };
    // clang-format on
    fs::create_directory(dir.path() / "tmp");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clients.reset();
        local.reset();
        standin.reset();
        fs::remove(record);
        start_uplink_node(row.switches);
        const auto path = (dir.path() / "scanned").string();
        const auto content = file_bytes(row.size, row.marker);
        std::ofstream(path, std::ios::binary) << content;

        const auto outcome = scan(path, row.cure);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.report.virus_size() > 0, row.infected);
        if (row.infected) {
            EXPECT_EQ(outcome.report.virus(0).name(), "Test.Marker");
        }
        EXPECT_EQ(outcome.report.cured(), row.cured);
        EXPECT_EQ(outcome.report.cured_by_deletion(), row.cured_by_deletion);
        EXPECT_EQ(outcome.report.error(), row.error);
        EXPECT_EQ(fs::exists(path), row.file_after.has_value());
        if (row.file_after) {
            EXPECT_TRUE(holds(path, *row.file_after));
        }
        if (!row.renamed_to.empty()) {
            EXPECT_TRUE(holds(row.renamed_to, content));
            fs::remove(row.renamed_to);
        }
        const auto scans = scan_records();
        ASSERT_EQ(scans.size(), 1u);
        if (row.size <= 16384) {
            // Sent whole before the call: nothing missing.
            const std::string region =
                row.size == 0 ? "\"data_region\": []" : "\"data_region\": [[0, " + std::to_string(row.size) + "]]";
            EXPECT_NE(scans[0].find(region), std::string::npos) << scans[0];
            EXPECT_NE(scans[0].find("\"faults\": 0"), std::string::npos) << scans[0];
        }
        EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty(); }));
    }
    EXPECT_EQ(channels, static_cast<int>(rows.size()));
}

// The file under a cure by deletion is replaced by another of the same name while the
// scan runs: the replacement stays, and the report says the file was not found.
TEST_F(remote_scanner_test, file_replaced_during_the_scan) {
    start_uplink_node({"--cure", "delete"});
    const auto path = (dir.path() / "scanned").string();
    std::ofstream(path, std::ios::binary) << file_bytes(100000, 50000);
    outcome_t outcome;
    start_scan(path, true, outcome);
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << "replacement";
    ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.report.virus_size(), 1);
    EXPECT_EQ(outcome.report.error(), vl::SE_FILE_NOT_FOUND);
    EXPECT_FALSE(outcome.report.cured());
    EXPECT_FALSE(outcome.report.cured_by_deletion());
    EXPECT_TRUE(holds(path, "replacement"));
}

TEST_F(remote_scanner_test, failures_before_a_result) {
    start_uplink_node();
    fs::create_directory(dir.path() / "sub");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct row_t {
        const char* what;
        std::string path;
        bool cure;
        std::string error;
        vl::ScanError scan_error;
    };
    const row_t rows[] = {
        {"missing", (dir.path() / "missing").string(), false, "open: No such file or directory", vl::SE_FILE_NOT_FOUND},
        {"directory", (dir.path() / "sub").string(), false, "Not a regular file", vl::SE_UNEXPECTED_ERROR},
        {"FIFO, for a cure", (dir.path() / "fifo").string(), true, "Not a regular file", vl::SE_UNEXPECTED_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        outcome_t outcome;
        start_scan(row.path, row.cure, outcome);
        EXPECT_FALSE(outcome.done) << "never inside scan_file";
        ASSERT_TRUE(run_until(io, [&] { return outcome.done; }));
        EXPECT_EQ(outcome.error.substr(0, row.error.size()), row.error);
        EXPECT_EQ(engine::make_scan_error(outcome.exception), row.scan_error);
        EXPECT_FALSE(outcome.report.has_object());
    }
    EXPECT_EQ(scanner.running_scans(), 0u);
}

// A read that fails while the engine pulls a file's pieces fails that scan alone, with the read
// error; a scan running beside it completes, and the channel they share stays for the next.
TEST_F(remote_scanner_test, a_read_error_while_sending_pieces_fails_only_its_scan) {
    start_uplink_node();
    const auto failing = (dir.path() / "failing").string();
    const auto healthy = (dir.path() / "healthy").string();
    std::ofstream(failing, std::ios::binary) << file_bytes(1 << 20, std::nullopt);
    std::ofstream(healthy, std::ios::binary) << file_bytes(1 << 20, 600000);
    struct stat status {};
    ASSERT_EQ(::stat(failing.c_str(), &status), 0);
    read_fault::device = status.st_dev;
    read_fault::inode = status.st_ino;
    // The head and the tail, sent before the call, read well; what the engine then asks for
    // fails.
    read_fault::from = static_cast<off_t>(engine::region_map_t::head_tail_size);
    read_fault::to = (1 << 20) - read_fault::from;
    read_fault::armed = true;

    // Larger than what goes before the call: every piece is read on the engine's region fault.
    outcome_t broken;
    outcome_t beside;
    start_scan(failing, false, broken);
    start_scan(healthy, false, beside);
    // Thrown out of the loop, the error would end the daemon.
    const std::string escaped =
        escaped_from_loop([&] { ASSERT_TRUE(run_until(io, [&] { return broken.done && beside.done; })); });
    read_fault::armed = false;
    ASSERT_EQ(escaped, "") << "the read error left the event loop";
    EXPECT_EQ(broken.error, "read: Input/output error [system:5]");
    EXPECT_EQ(engine::make_scan_error(broken.exception), vl::SE_UNEXPECTED_ERROR);
    EXPECT_EQ(beside.error, "");
    ASSERT_EQ(beside.report.virus_size(), 1);
    EXPECT_EQ(beside.report.virus(0).name(), "Test.Marker");

    const auto again = scan(failing, false);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.report.virus_size(), 0);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(scanner.running_scans(), 0u);
    EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty(); }));
}

// The byte ranges [begin, end) of a set of regions, merged and clipped to `size`.
std::map<std::uint64_t, std::uint64_t> ranges_of(const std::vector<vl::Region>& regions, std::uint64_t size) {
    std::map<std::uint64_t, std::uint64_t> ranges;
    for (const auto& region : regions) {
        const auto begin = std::min(region.offset(), size);
        const auto end = std::min(region.offset() + region.size(), size);
        if (begin < end) {
            const auto [at, inserted] = ranges.emplace(begin, end);
            if (!inserted) {
                at->second = std::max(at->second, end);
            }
        }
    }
    for (auto at = ranges.begin(); at != ranges.end();) {
        const auto next = std::next(at);
        if (next != ranges.end() && next->first <= at->second) {
            at->second = std::max(at->second, next->second);
            ranges.erase(next);
        } else {
            at = next;
        }
    }
    return ranges;
}

vl::Region region_of(std::uint64_t offset, std::uint64_t size) {
    vl::Region region;
    region.set_offset(offset);
    region.set_size(size);
    return region;
}

tn::remote_engine::region_list_t list_of(const std::vector<vl::Region>& regions) {
    return {regions.begin(), regions.end()};
}

// Scans that the engine holds after its first chunk, so that the test plays the engine's region
// faults itself and compares the uplink node's copy of the file with the file.
class held_scan_test : public remote_scanner_test {
protected:
    void SetUp() override { start_uplink_node({"--fault", "hang", "--chunk-size", "4096"}); }

    // Starts a scan of `content` and waits until the engine holds it.
    engine::remote_scanner_t::scan_entry_t& start_held(const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ++held;
        scan_handle = start_scan(path, false, outcome);
        EXPECT_TRUE(run_until(io, [&] { return hanging() == held; }));
        present = {
            region_of(0, engine::region_map_t::head_tail_size),
            region_of(content.size() - std::min<std::uint64_t>(content.size(), engine::region_map_t::head_tail_size),
                      engine::region_map_t::head_tail_size)};
        return **scan_handle;
    }

    std::size_t hanging() {
        std::ifstream in(record);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line.find("\"hanging\"") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Plays one fault; the answer lands in `answers` and its regions in `present`.
    void fault(engine::remote_scanner_t::scan_entry_t& entry, std::vector<vl::Region> missed) {
        entry.region_fault({missed.begin(), missed.end()},
                           [this](std::uint32_t value, tn::remote_engine::region_list_t swapped_in) {
                               answers.push_back(value);
                               present.insert(present.end(), swapped_in.begin(), swapped_in.end());
                           });
    }

    // Whether the copy comes to hold `expected`, looked at every 20 ms of running the loop.
    bool copy_becomes(const std::string& expected) {
        for (int check = 0; check < 3000; ++check) {
            if (copy_holds(expected)) {
                return true;
            }
            run_for(io, 20ms);
        }
        return false;
    }

    // Whether the copy on the uplink node, the one aux file there, holds `expected`.
    bool copy_holds(const std::string& expected) {
        for (const auto& file : fs::directory_iterator(aux_dir)) {
            return holds(file.path(), expected);
        }
        return expected.empty();
    }

    // What the copy must hold: the file's bytes where they were sent, zeros elsewhere, at the
    // size the scan began with.
    std::string expected_copy(const std::string& content, std::uint64_t size) {
        std::string bytes(size, '\0');
        for (const auto& [begin, end] : ranges_of(present, content.size())) {
            bytes.replace(begin, end - begin, content, begin, end - begin);
        }
        return bytes;
    }

    void end_scan() {
        scanner.cancel(scan_handle);
        EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty(); }));
    }

    const std::string path = (dir.path() / "scanned").string();
    std::size_t held = 0;
    outcome_t outcome;
    engine::remote_scanner_t::scan_handle_t scan_handle;
    std::vector<std::uint32_t> answers;
    std::vector<vl::Region> present;
};

// Faults of many shapes, fixed and seeded at random: regions that end inside a read, span
// several reads and the window, end at the end of the file or past it, overlap and repeat. The
// copy on the uplink node is byte for byte the file where pieces went, and zero elsewhere.
TEST_F(held_scan_test, the_copy_is_the_file_where_pieces_were_sent) {
    struct case_t {
        const char* what;
        std::uint64_t size;
        std::vector<std::vector<vl::Region>> faults;
    };
    constexpr std::uint64_t read = engine::remote_scanner_t::scan_entry_t::read_size;
    constexpr std::uint64_t window = engine::remote_scanner_t::scan_entry_t::window_size;
    // clang-format off
    std::vector<case_t> cases = {
        {"ends one byte into a read", 3 * read, {{region_of(20000, read + 1 - 20000)}}},
        {"ends one byte short of a read", 3 * read, {{region_of(9000, 2 * read - 1 - 9000)}}},
        {"several reads and the window", 2 * window + 12345, {{region_of(10000, 2 * window)}}},
        {"past the end of the file", 100000, {{region_of(90000, 50000)}}},
        {"odd size, to the end", 5 * read + 777, {{region_of(8192, 5 * read + 777 - 16384)}}},
        {"overlapping and repeated", 4 * read, {{region_of(30000, read)}, {region_of(30000, read)}, {region_of(50000, 2 * read)}}},
    };
    // clang-format on
    std::mt19937_64 generator(20261227);
    for (int set = 0; set < 30; ++set) {
        case_t random_case{"random", 16385 + generator() % (1 << 20), {}};
        for (auto count = 1 + generator() % 6; count > 0; --count) {
            std::vector<vl::Region> missed;
            for (auto regions = 1 + generator() % 3; regions > 0; --regions) {
                const auto offset = generator() % random_case.size;
                missed.push_back(
                    region_of(offset, 1 + generator() % std::min<std::uint64_t>(random_case.size - offset, 300000)));
            }
            std::sort(missed.begin(), missed.end(),
                      [](const vl::Region& a, const vl::Region& b) { return a.offset() < b.offset(); });
            random_case.faults.push_back(std::move(missed));
        }
        cases.push_back(std::move(random_case));
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(std::string(c.what) + " #" + std::to_string(index));
        std::string content(c.size, '\0');
        for (auto& byte : content) {
            byte = static_cast<char>(1 + generator() % 255);
        }
        answers.clear();
        auto& entry = start_held(content);
        for (const auto& missed : c.faults) {
            const auto before = answers.size();
            fault(entry, missed);
            ASSERT_TRUE(run_until(io, [&] { return answers.size() == before + 1; }));
            EXPECT_EQ(answers.back(), 0u);
        }
        const auto expected = expected_copy(content, c.size);
        EXPECT_TRUE(copy_becomes(expected)) << "the copy differs from the file";
        end_scan();
    }
}

// A fault whose bytes are all still on their way is answered only after the channel has taken
// them, after the fault that planned them; a file that shrank sends what it still has.
TEST_F(held_scan_test, faults_while_pieces_are_in_flight_and_a_file_that_shrinks) {
    constexpr std::uint64_t window = engine::remote_scanner_t::scan_entry_t::window_size;
    const std::uint64_t size = 4 * window;
    std::string content(size, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    {
        SCOPED_TRACE("a range still in flight");
        auto& entry = start_held(content);
        std::vector<std::string> order;
        const auto answer_as = [&](const std::string& name) {
            return [&, name](std::uint32_t, tn::remote_engine::region_list_t swapped_in) {
                order.push_back(name);
                present.insert(present.end(), swapped_in.begin(), swapped_in.end());
            };
        };
        entry.region_fault(list_of({region_of(10000, 3 * window)}), answer_as("first"));
        EXPECT_TRUE(order.empty()) << "more than a window: not answered inside the call";
        entry.region_fault(list_of({region_of(20000, 1000)}), answer_as("inside the first"));
        EXPECT_TRUE(order.empty()) << "its bytes are in flight: not answered at once";
        ASSERT_TRUE(run_until(io, [&] { return order.size() == 2; }));
        EXPECT_EQ(order, (std::vector<std::string>{"first", "inside the first"}));
        EXPECT_TRUE(copy_becomes(expected_copy(content, size)));
        // With nothing in flight an empty plan is answered inside the call.
        fault(entry, {region_of(20000, 1000)});
        EXPECT_EQ(answers.size(), 1u);
        end_scan();
    }
    {
        SCOPED_TRACE("the file shrinks during the scan");
        answers.clear();
        auto& entry = start_held(content);
        const std::uint64_t shrunk = 2 * window + 5000;
        fs::resize_file(path, shrunk);
        fault(entry, {region_of(window, 2 * window)});
        ASSERT_TRUE(run_until(io, [&] { return answers.size() == 1; }));
        // The tail went before the file shrank; nothing past the new end went since.
        auto sent = content;
        sent.replace(shrunk, size - engine::region_map_t::head_tail_size - shrunk,
                     size - engine::region_map_t::head_tail_size - shrunk, '\0');
        EXPECT_TRUE(copy_becomes(expected_copy(sent, size)));
        EXPECT_TRUE(outcome.error.empty());
        end_scan();
    }
}

// Counts the bytes the scan reads from its file from now until the object goes.
struct file_reads_t {
    explicit file_reads_t(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        read_fault::device = status.st_dev;
        read_fault::inode = status.st_ino;
        read_fault::bytes_read = 0;
        read_fault::counting = true;
    }
    file_reads_t(const file_reads_t&) = delete;
    file_reads_t& operator=(const file_reads_t&) = delete;
    ~file_reads_t() { read_fault::counting = false; }
    std::uint64_t bytes() const { return read_fault::bytes_read.load(); }
};

// What one scan reads and queues for its channel stays within the window until the channel
// takes some of it: a fault of many windows reads one window inside the call (no completion
// can run there), and the rest only as the channel takes what went before.
TEST_F(held_scan_test, pieces_queued_and_not_taken_stay_within_the_window) {
    constexpr std::uint64_t window = engine::remote_scanner_t::scan_entry_t::window_size;
    constexpr std::uint64_t read = engine::remote_scanner_t::scan_entry_t::read_size;
    std::string content(8 * window, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    auto& entry = start_held(content);
    const file_reads_t reads(path);
    fault(entry, {region_of(10000, 6 * window)});
    EXPECT_TRUE(answers.empty());
    EXPECT_LE(reads.bytes(), window) << "read and queued before the channel took any of it";
    EXPECT_GT(reads.bytes(), window - read) << "the window is used";
    ASSERT_TRUE(run_until(io, [&] { return answers.size() == 1; }));
    EXPECT_GE(reads.bytes(), 6 * window) << "the missed bytes, and what the region map reads ahead";
    EXPECT_TRUE(copy_becomes(expected_copy(content, content.size())));
    end_scan();
}

// A fault whose bytes were all read and queued by an earlier fault, so that nothing is left
// to read for it, is answered once the channel has taken those bytes, not at once: the engine
// would otherwise look for them in its copy before they are there.
TEST_F(held_scan_test, an_empty_plan_waits_for_the_pieces_in_flight) {
    constexpr std::uint64_t window = engine::remote_scanner_t::scan_entry_t::window_size;
    // Smaller than the window: the first fault asks for all of it that is not there yet.
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    auto& entry = start_held(content);
    const file_reads_t reads(path);
    std::vector<std::string> order;
    const auto answer_as = [&](const std::string& name) {
        return [&, name](std::uint32_t value, tn::remote_engine::region_list_t swapped_in) {
            EXPECT_EQ(value, 0u) << name;
            order.push_back(name);
            present.insert(present.end(), swapped_in.begin(), swapped_in.end());
        };
    };
    entry.region_fault(list_of({region_of(0, content.size())}), answer_as("first"));
    const auto first_plan = reads.bytes();
    ASSERT_EQ(first_plan, content.size() - 2 * engine::region_map_t::head_tail_size);
    static_assert(200000 <= window, "read and queued inside the call");
    EXPECT_TRUE(order.empty()) << "its pieces are on their way: not answered inside the call";
    entry.region_fault(list_of({region_of(30000, 1000)}), answer_as("inside the first"));
    EXPECT_EQ(reads.bytes(), first_plan) << "nothing left to read for the second fault";
    EXPECT_TRUE(order.empty()) << "its bytes are on their way: not answered at once";
    ASSERT_TRUE(run_until(io, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "inside the first"}));
    EXPECT_TRUE(copy_becomes(expected_copy(content, content.size())));
    end_scan();
}

// A scan cancelled while a window of pieces is on its way answers nothing, leaves no descriptor
// open on either node and no aux file; the channel serves the next scan.
TEST_F(held_scan_test, cancelled_with_pieces_in_flight) {
    constexpr std::uint64_t window = engine::remote_scanner_t::scan_entry_t::window_size;
    std::string content(8 * window, 'q');
    start_held(content);  // the channel and its sessions exist before counting
    end_scan();
    run_for(io, 50ms);
    const auto descriptors = open_fd_count();
    for (int round = 0; round < 5; ++round) {
        answers.clear();
        auto& entry = start_held(content);
        fault(entry, {region_of(10000, 6 * window)});
        for (int turn = 0; turn < round * 3; ++turn) {
            io.poll_one();
        }
        EXPECT_TRUE(answers.empty());
        scanner.cancel(scan_handle);
        EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty() && clients->aux_sessions() == 0; }));
        run_for(io, 50ms);
        EXPECT_TRUE(answers.empty());
        EXPECT_FALSE(outcome.done);
    }
    EXPECT_TRUE(run_until(io, [&] { return open_fd_count() == descriptors; })) << "descriptors left open";
    auto& entry = start_held(content);
    fault(entry, {region_of(10000, window)});
    EXPECT_TRUE(run_until(io, [&] { return answers.size() == 1; }));
    EXPECT_TRUE(copy_becomes(expected_copy(content, content.size())));
    end_scan();
    EXPECT_EQ(channels, 1);
}

TEST_F(remote_scanner_test, make_scan_error_by_condition) {
    const auto system = [](int value) {
        return std::make_exception_ptr(boost::system::system_error(value, boost::system::system_category(), "x"));
    };
    const std::pair<std::exception_ptr, vl::ScanError> rows[] = {
        {system(ENAMETOOLONG), vl::SE_NAME_TOO_LONG},
        {system(ENOENT), vl::SE_FILE_NOT_FOUND},
        {system(ENOTDIR), vl::SE_FILE_NOT_FOUND},
        {system(EACCES), vl::SE_NO_ACCESS},
        {system(EPERM), vl::SE_NO_ACCESS},
        {system(EIO), vl::SE_UNEXPECTED_ERROR},
        {std::make_exception_ptr(std::runtime_error("Canceled")), vl::SE_UNEXPECTED_ERROR},
    };
    for (const auto& [error, expected] : rows) {
        EXPECT_EQ(engine::make_scan_error(error), expected);
    }
}

TEST_F(remote_scanner_test, cancel_before_the_call) {
    start_uplink_node();
    const auto path = (dir.path() / "scanned").string();
    std::ofstream(path, std::ios::binary) << file_bytes(100000, std::nullopt);
    outcome_t outcome;
    const auto scan = start_scan(path, false, outcome);
    scanner.cancel(scan);
    run_for(io, 300ms);
    EXPECT_FALSE(outcome.done);
    EXPECT_TRUE(scan_records().empty());
    EXPECT_TRUE(aux_dir_empty());
}

// Region updates write the engine's bytes into the file only for a cure, and never for an
// empty region, one whose end wraps or one that would make the file longer.
TEST_F(remote_scanner_test, region_updates) {
    start_uplink_node();
    const auto path = (dir.path() / "scanned").string();
    for (const bool cure : {false, true}) {
        SCOPED_TRACE(cure ? "cure" : "no cure");
        std::ofstream(path, std::ios::binary) << "0123456789";
        outcome_t outcome;
        const auto scan = start_scan(path, cure, outcome);
        auto& entry = **scan;
        const std::pair<std::uint64_t, std::string> rows[] = {
            {0, ""},
            {5, ""},
            {0xFFFFFFFFFFFFFFFEull, "ab"},
            {9, "ab"},  // one byte past the end the file had
            {2, "AB"},
        };
        std::vector<std::uint32_t> answers;
        for (const auto& [offset, buf] : rows) {
            entry.region_update(offset, buf, [&](std::uint32_t value) { answers.push_back(value); });
        }
        const std::uint32_t failed = 0xFFFFFFFF;
        EXPECT_EQ(answers, (std::vector<std::uint32_t>{failed, failed, failed, failed, cure ? 0u : failed}));
        EXPECT_TRUE(holds(path, cure ? "01AB456789" : "0123456789"));
        scanner.cancel(scan);
    }
}

TEST_F(remote_scanner_test, engine_information) {
    start_uplink_node();
    std::vector<std::string> first, second;
    const auto a =
        scanner.subscribe_info([&](const vl::SEAppInfo&, const std::string& station) { first.push_back(station); });
    ASSERT_TRUE(run_until(io, [&] { return !first.empty(); }));
    EXPECT_EQ(first, std::vector<std::string>{"station-1"});
    const auto b =
        scanner.subscribe_info([&](const vl::SEAppInfo&, const std::string& station) { second.push_back(station); });
    EXPECT_EQ(second, std::vector<std::string>{"station-1"}) << "called at once";
    info.station_id("station-2");
    ASSERT_TRUE(run_until(io, [&] { return second.size() == 2; }));
    EXPECT_EQ(first, (std::vector<std::string>{"station-1", "station-2"}));
    scanner.unsubscribe_info(a);
    scanner.unsubscribe_info(b);
    info.station_id("station-3");
    run_for(io, 100ms);
    EXPECT_EQ(second.size(), 2u);
}

TEST_F(remote_scanner_test, no_descriptor_leaked) {
    start_uplink_node();
    const auto path = (dir.path() / "scanned").string();
    std::ofstream(path, std::ios::binary) << file_bytes(20000, 15000);
    // One scan first, so that the connections of both sides exist before counting.
    EXPECT_EQ(scan(path, false).report.virus_size(), 1);
    EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty(); }));
    run_for(io, 50ms);
    const auto before = open_fd_count();
    constexpr int batch = 20;
    for (int round = 0; round < 1000 / batch; ++round) {
        std::vector<outcome_t> outcomes(batch);
        for (auto& outcome : outcomes) {
            start_scan(path, false, outcome);
        }
        ASSERT_TRUE(run_until(io, [&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const outcome_t& o) { return o.done; });
        }));
        for (const auto& outcome : outcomes) {
            ASSERT_EQ(outcome.error, "");
            ASSERT_EQ(outcome.report.virus_size(), 1);
        }
    }
    EXPECT_TRUE(run_until(io, [&] { return aux_dir_empty(); }));
    run_for(io, 50ms);
    EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
