#include "tn/channel/engine/os/callbacks.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace {

namespace os = tn::channel::engine::os;
namespace fs = std::filesystem;
using tn::channel::engine::temp_space_floor_t;
constexpr std::uint32_t failed = 0xFFFFFFFF;
constexpr std::uint64_t mib = 1 << 20;

// The engine's side of one scan: answers of the callbacks, taken inline.
struct engine_t {
    os::callbacks_t& scan;

    std::uint32_t open(const std::string& file, std::uint32_t mode) {
        std::uint32_t answer = 0;
        scan.open_file(file, mode, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t create(const std::string& file) {
        std::uint32_t answer = 0;
        scan.create_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::pair<std::uint32_t, std::string> make_temp() {
        std::pair<std::uint32_t, std::string> made;
        scan.open_tmp_file([&](std::uint32_t value, std::string file) { made = {value, file}; });
        return made;
    }
    std::pair<std::uint32_t, std::string> read(std::uint32_t file, std::uint32_t size) {
        std::pair<std::uint32_t, std::string> answer;
        scan.read_file(file, size, [&](std::uint32_t value, std::string buf) { answer = {value, std::move(buf)}; });
        return answer;
    }
    std::uint32_t write(std::uint32_t file, std::uint64_t size) {
        std::uint32_t answer = 0;
        scan.write_file(file, std::string(size, 'w'), [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t seek(std::uint32_t file, std::int32_t offset) {
        std::uint32_t answer = 0;
        scan.seek_from_start(file, offset, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t set_size(std::uint32_t file, std::uint32_t size) {
        std::uint32_t answer = 0;
        scan.set_file_size(file, size, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t close(std::uint32_t file) {
        std::uint32_t answer = 0;
        scan.close_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t remove(const std::string& file) {
        std::uint32_t answer = 0;
        scan.delete_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
};

std::uint64_t usage_of(const fs::path& directory) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        total += fs::file_size(entry.path());
    }
    return total;
}

// The bytes of one scan's temporary files, told by their sizes while a name or a handle
// keeps them: every way of making them longer stops at the bound, at it passes, one byte
// beyond is refused and leaves the file as it was; what is truncated or gone counts no more.
TEST(scan_byte_bounds, temporary_files_stop_at_their_bound) {
    // Where a step's figure is counted from: the bound, or zero.
    enum class from_t { zero, bound };
    enum class op_t { make, write_at, set_size, truncate_by_create, remove, close };
    struct step_t {
        op_t op;
        int file;  // index of the temporary file of the row
        from_t from;
        std::int64_t figure;  // write_at: the offset written at; set_size: the size
        std::uint64_t bytes;  // write_at: bytes written
        bool ok;
    };
    struct row_t {
        const char* name;
        std::vector<step_t> steps;
    };
    using enum op_t;
    using enum from_t;
    const std::vector<row_t> rows = {
        {"one file written up to the bound, then one byte beyond",
         {{make, 0, zero, 0, 0, true},
          {set_size, 0, bound, -4096, 0, true},
          {write_at, 0, bound, -4096, 4096, true},
          {write_at, 0, bound, 0, 1, false},
          {write_at, 0, bound, -1, 2, false},
          {write_at, 0, zero, 0, 4096, true}}},
        {"sizes of two files add up",
         {{make, 0, zero, 0, 0, true},
          {make, 1, zero, 0, 0, true},
          {set_size, 0, bound, -10, 0, true},
          {write_at, 1, zero, 0, 10, true},
          {write_at, 1, zero, 10, 1, false},
          {set_size, 0, bound, -11, 0, true},
          {write_at, 1, zero, 10, 1, true}}},
        {"set_file_size up to the bound, one byte beyond",
         {{make, 0, zero, 0, 0, true},
          {set_size, 0, bound, 1, 0, false},
          {set_size, 0, bound, 0, 0, true},
          {set_size, 0, zero, 0, 0, true}}},
        {"a write far past the end counts the hole before it",
         {{make, 0, zero, 0, 0, true}, {write_at, 0, bound, 0, 1, false}, {write_at, 0, bound, -1, 1, true}}},
        {"a file deleted by name counts while a handle holds it",
         {{make, 0, zero, 0, 0, true},
          {make, 1, zero, 0, 0, true},
          {set_size, 0, bound, 0, 0, true},
          {remove, 0, zero, 0, 0, true},
          {write_at, 1, zero, 0, 1, false},
          {close, 0, zero, 0, 0, true},
          {write_at, 1, bound, -1, 1, true}}},
        {"a file truncated by create_file counts no more",
         {{make, 0, zero, 0, 0, true},
          {make, 1, zero, 0, 0, true},
          {set_size, 0, bound, 0, 0, true},
          {truncate_by_create, 0, zero, 0, 0, true},
          {write_at, 1, bound, -1, 1, true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir_t dir;
        const auto scanned = dir.write("scanned", std::string(1000, 's'));
        fs::create_directory(dir.path() / "tmp");
        log_capture_t log;
        {
            os::callbacks_t scan((dir.path() / "tmp").string(), false, {0, 0});
            scan.set_scanned_size(1000);
            scan.begin_call(&scanned);
            engine_t engine{scan};
            const std::uint64_t limit = scan.temp_bytes_limit();
            ASSERT_EQ(limit, os::callbacks_t::temp_bytes_base + 1000 * os::callbacks_t::temp_bytes_per_scanned_byte);
            std::vector<std::pair<std::uint32_t, std::string>> files(2);
            int number = 0;
            for (const auto& step : row.steps) {
                SCOPED_TRACE("step " + std::to_string(++number));
                auto& [handle, path] = files[static_cast<std::size_t>(step.file)];
                const auto figure =
                    static_cast<std::uint64_t>(step.figure + (step.from == bound ? std::int64_t(limit) : 0));
                std::uint32_t answer = 0;
                switch (step.op) {
                case make:
                    std::tie(handle, path) = engine.make_temp();
                    answer = handle;
                    break;
                case write_at: {
                    ASSERT_EQ(engine.seek(handle, static_cast<std::int32_t>(figure)), figure);
                    const auto size_before = fs::file_size(path);
                    answer = engine.write(handle, step.bytes);
                    if (answer == failed) {
                        EXPECT_EQ(fs::file_size(path), size_before) << "a refused write changes nothing";
                    }
                    break;
                }
                case set_size:
                    answer = engine.set_size(handle, static_cast<std::uint32_t>(figure));
                    break;
                case truncate_by_create: {
                    const auto again = engine.create(path);
                    ASSERT_NE(again, failed);
                    engine.close(again);
                    EXPECT_EQ(fs::file_size(path), 0u);
                    break;
                }
                case remove:
                    answer = engine.remove(path);
                    break;
                case close:
                    answer = engine.close(handle);
                    break;
                }
                EXPECT_EQ(answer != failed, step.ok);
                EXPECT_LE(scan.temp_bytes(), limit);
            }
            EXPECT_LE(usage_of(dir.path() / "tmp"), limit);
        }
        const bool refused = std::any_of(row.steps.begin(), row.steps.end(), [](const step_t& s) { return !s.ok; });
        EXPECT_EQ(log.count("Refused remote engine callback "), refused ? 1 : 0);
        EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
    }
}

// The largest scanned file gives the largest bounds, not a product that wrapped around.
TEST(scan_byte_bounds, bounds_of_a_huge_scanned_file_do_not_wrap) {
    temp_dir_t dir;
    os::callbacks_t scan(dir.path().string(), false);
    EXPECT_EQ(scan.temp_bytes_limit(), os::callbacks_t::temp_bytes_base);
    EXPECT_EQ(scan.read_bytes_limit(), os::callbacks_t::read_bytes_base);
    for (const std::uint64_t size : {std::uint64_t(1) << 62, std::numeric_limits<std::uint64_t>::max()}) {
        scan.set_scanned_size(size);
        EXPECT_EQ(scan.temp_bytes_limit(), std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(scan.read_bytes_limit(), std::numeric_limits<std::uint64_t>::max());
    }
}

// On a small file system of the test's own, in a mount namespace of this process alone,
// temporary files are written up to the free-space floor and no further, the refusal is
// logged once, and the scan's end frees what they held.
TEST(scan_byte_bounds, temporary_files_stop_at_the_free_space_floor) {
    temp_dir_t dir;
    const auto mount_point = dir.path() / "small";
    fs::create_directory(mount_point);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tarnd-test", mount_point.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own: " << std::strerror(errno);
    }
    struct unmount_t {
        fs::path path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    const auto scanned = dir.write("scanned", "scanned");
    const auto free_now = [&] {
        struct statvfs figures {};
        EXPECT_EQ(::statvfs(mount_point.c_str(), &figures), 0);
        return std::uint64_t(figures.f_bavail) * figures.f_frsize;
    };
    const auto free_before = free_now();

    log_capture_t log;
    const temp_space_floor_t floor{50, 5 * mib};  // 4 MiB of the 8 MiB file system stay free
    {
        os::callbacks_t scan(mount_point.string(), false, floor);
        scan.begin_call(&scanned);
        engine_t engine{scan};
        std::uint64_t written = 0;
        std::uint32_t answer = 0;
        // 8 files filled in turn with blocks of 256 KiB, until every one is refused.
        std::vector<std::uint32_t> handles;
        for (int i = 0; i < 8; ++i) {
            handles.push_back(engine.make_temp().first);
            ASSERT_NE(handles.back(), failed);
        }
        int refusals = 0;
        for (int round = 0; round < 64 && refusals < 8; ++round) {
            refusals = 0;
            for (const auto handle : handles) {
                answer = engine.write(handle, 256 << 10);
                if (answer == failed) {
                    ++refusals;
                } else {
                    written += answer;
                }
            }
        }
        EXPECT_EQ(refusals, 8);
        EXPECT_GT(written, 3 * mib);
        EXPECT_LE(written, 4 * mib);
        EXPECT_GE(free_now(), 4 * mib);
        EXPECT_LE(scan.temp_bytes(), scan.temp_bytes_limit());
    }
    EXPECT_EQ(log.count("1 Refused remote engine callback write_file: " + mount_point.string() +
                        ", the temporary directory is at its free-space floor (scan of "),
              1);
    EXPECT_TRUE(fs::is_empty(mount_point));
    EXPECT_EQ(free_now(), free_before);
}

// Starts the peak resident memory of this process anew.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory of this process since the last reset, in KiB; none where the
// kernel does not keep it.
std::optional<std::uint64_t> peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return std::nullopt;
}

// read_file answers what the file holds past the position, however much is asked, and
// allocates no more than that: a hundred reads of 64 MiB of a 1 KiB file leave the peak
// resident memory where it was.
TEST(scan_byte_bounds, reads_allocate_what_the_file_can_give) {
    temp_dir_t dir;
    const std::string content(1024, 'c');
    const auto scanned = dir.write("scanned", content);
    os::callbacks_t scan(dir.path().string(), false);
    scan.begin_call(&scanned);
    engine_t engine{scan};
    const auto handle = engine.open(scanned, 0);
    ASSERT_NE(handle, failed);

    struct row_t {
        std::int32_t position;
        std::uint32_t asked;
        std::uint32_t given;
    };
    const row_t rows[] = {
        {0, 64 << 20, 1024},    {0, failed, 1024}, {1000, 64 << 20, 24}, {1024, 64 << 20, 0},
        {1 << 30, 64 << 20, 0}, {0, 0, 0},         {10, 5, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("at " + std::to_string(row.position) + " asking " + std::to_string(row.asked));
        ASSERT_EQ(engine.seek(handle, row.position), static_cast<std::uint32_t>(row.position));
        const auto [count, buf] = engine.read(handle, row.asked);
        EXPECT_EQ(count, row.given);
        EXPECT_EQ(buf, content.substr(std::min<std::size_t>(row.position, 1024), row.given));
    }

    reset_peak();
    const auto before = peak_kib();
    for (int i = 0; i < 100; ++i) {
        engine.seek(handle, 0);
        ASSERT_EQ(engine.read(handle, 64 << 20).first, 1024u);
    }
    const auto after = peak_kib();
    if (!before || !after) {
        GTEST_SKIP() << "no peak resident memory in /proc/self/status";
    }
    EXPECT_LT(*after - *before, 8 * 1024) << "KiB of peak resident memory";
}

// What read_file gives one scan, of all its files together, stops at the read bound: a
// read that fits passes, one byte beyond is refused and gives nothing, however often the
// engine asks; reads that give nothing still answer.
TEST(scan_byte_bounds, reads_of_one_scan_stop_at_their_bound) {
    temp_dir_t dir;
    const auto scanned = dir.write("scanned", std::string(mib, 's'));
    log_capture_t log;
    os::callbacks_t scan(dir.path().string(), false);
    scan.set_scanned_size(mib);
    scan.begin_call(&scanned);
    engine_t engine{scan};
    const std::uint64_t bound = scan.read_bytes_limit();
    ASSERT_EQ(bound, os::callbacks_t::read_bytes_base + mib * os::callbacks_t::read_bytes_per_scanned_byte);
    const auto handle = engine.open(scanned, 0);
    const auto temp = engine.make_temp().first;
    ASSERT_NE(handle, failed);
    ASSERT_EQ(engine.write(temp, 100), 100u);

    // Whole reads of the scanned file up to 100 bytes short of the bound, the rest from the
    // temporary file.
    std::uint64_t given = 0;
    while (given + mib <= bound - 100) {
        engine.seek(handle, 0);
        const auto count = engine.read(handle, mib).first;
        ASSERT_EQ(count, mib);
        given += count;
    }
    engine.seek(handle, 0);
    const auto rest = static_cast<std::uint32_t>(bound - 100 - given);
    ASSERT_EQ(engine.read(handle, rest).first, rest);
    engine.seek(temp, 0);
    EXPECT_EQ(engine.read(temp, 99).first, 99u);
    struct row_t {
        std::uint32_t file;
        std::uint32_t asked;
        std::uint32_t answer;
    };
    const row_t rows[] = {
        {handle, 2, failed}, {handle, 1, 1}, {handle, 1, failed},
        {temp, 1, failed},   {handle, 0, 0}, {handle, mib, failed},
    };
    for (const auto& row : rows) {
        const auto [count, buf] = engine.read(row.file, row.asked);
        EXPECT_EQ(count, row.answer) << "asking " << row.asked;
        EXPECT_EQ(buf.size(), row.answer == failed ? 0u : row.answer);
    }
    EXPECT_EQ(scan.read_bytes(), bound);
    for (int i = 0; i < 100; ++i) {
        engine.seek(handle, 0);
        EXPECT_EQ(engine.read(handle, mib).first, failed);
    }
    EXPECT_EQ(log.count("1 Refused remote engine callback read_file: "), 1);
    EXPECT_EQ(log.count(", the scan's reads are at their bound (scan of " + scanned + ")"), 1);
}

}  // namespace
