#include "tn/channel/engine/os/callbacks.hpp"
#include "tn/channel/engine/os/scanned_file.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace os = tn::channel::engine::os;
namespace fs = std::filesystem;
constexpr std::uint32_t failed = 0xFFFFFFFF;

// At most `limit` bytes from the start of the file.
std::string read_up_to(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Whether the file holds exactly `expected`. It is read up to one byte past what is expected:
// a file that a fault made longer fails the check without being taken into memory.
::testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
    const auto bytes = read_up_to(path, expected.size() + 1);
    if (bytes == expected) {
        return ::testing::AssertionSuccess();
    }
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return ::testing::AssertionFailure() << path << " holds " << (error ? 0 : size) << " bytes, not "
                                         << expected.size() << ", beginning \"" << bytes.substr(0, 40) << "\"";
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

std::size_t open_fd_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// One scan's callbacks on a temporary directory holding the scanned file "scanned" (its
// path the scan path of the current call), another file "other" and a directory "sub".
class file_callbacks_test : public ::testing::Test {
protected:
    file_callbacks_test() {
        scanned = dir.write("scanned", "scanned content");
        other = dir.write("other", "other content");
        fs::create_directory(dir.path() / "sub");
        fs::create_directory(dir.path() / "tmp");
        callbacks.begin_call(&scanned);
    }

    std::uint32_t create(const std::string& file) {
        std::uint32_t answer = 0;
        callbacks.create_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t open(const std::string& file, std::uint32_t mode) {
        std::uint32_t answer = 0;
        callbacks.open_file(file, mode, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::pair<std::uint32_t, std::string> read(std::uint32_t file, std::uint32_t size) {
        std::pair<std::uint32_t, std::string> answer;
        callbacks.read_file(file, size, [&](std::uint32_t value, std::string buf) { answer = {value, buf}; });
        return answer;
    }
    std::uint32_t write(std::uint32_t file, const std::string& buf) {
        std::uint32_t answer = 0;
        callbacks.write_file(file, buf, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t close(std::uint32_t file) {
        std::uint32_t answer = 0;
        callbacks.close_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t rename(const std::string& from, const std::string& to) {
        std::uint32_t answer = 0;
        callbacks.rename_file(from, to, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::uint32_t remove(const std::string& file) {
        std::uint32_t answer = 0;
        callbacks.delete_file(file, [&](std::uint32_t value) { answer = value; });
        return answer;
    }
    std::pair<std::uint32_t, std::string> open_tmp() {
        std::pair<std::uint32_t, std::string> answer;
        callbacks.open_tmp_file([&](std::uint32_t value, std::string file) { answer = {value, file}; });
        return answer;
    }

    temp_dir_t dir;
    std::string scanned;
    std::string other;
    os::callbacks_t callbacks{(dir.path() / "tmp").string(), true};
};

// Every open mode on every kind of file, by the scanned file's name and by another name:
// only the scanned file opens, only when it is a regular file, and nothing blocks or stays
// open after a refusal.
TEST_F(file_callbacks_test, open_modes_by_kind_of_file) {
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    struct row_t {
        const char* name;
        bool as_scan_path;
        std::uint32_t mode;
        bool opens;
    };
    const row_t rows[] = {
        {"scanned", true, 0, true},  {"scanned", true, 1, true},  {"scanned", true, 2, true},
        {"scanned", true, 3, false}, {"other", false, 0, false},  {"other", false, 1, false},
        {"other", false, 2, false},  {"other", false, 3, false},  {"fifo", false, 0, false},
        {"fifo", true, 0, false},    {"fifo", true, 1, false},    {"fifo", true, 2, false},
        {"sub", true, 0, false},     {"sub", true, 1, false},     {"sub", true, 2, false},
        {"missing", true, 0, false}, {"missing", true, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(row.mode) +
                     (row.as_scan_path ? " as the scanned file" : ""));
        const std::string path = (dir.path() / row.name).string();
        callbacks.begin_call(row.as_scan_path ? &path : &scanned);
        const auto before = open_fd_count();
        const auto handle = open(path, row.mode);
        if (!row.opens) {
            EXPECT_EQ(handle, failed);
            EXPECT_EQ(open_fd_count(), before);
            continue;
        }
        ASSERT_NE(handle, failed);
        EXPECT_EQ(callbacks.open_handles(), 1u);
        EXPECT_FALSE(::fcntl(static_cast<int>(handle), F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(close(handle), 0u);
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST_F(file_callbacks_test, create_file_truncates_only_the_scanned_file_and_own_temporary_files) {
    const auto handle = create(scanned);
    ASSERT_NE(handle, failed);
    EXPECT_TRUE(holds(scanned, ""));
    EXPECT_EQ(write(handle, "cured"), 5u);
    EXPECT_TRUE(holds(scanned, "cured"));

    EXPECT_EQ(create(other), failed);
    EXPECT_TRUE(holds(other, "other content"));
    EXPECT_EQ(create((dir.path() / "new").string()), failed);
    EXPECT_FALSE(fs::exists(dir.path() / "new"));

    const auto [temp, temp_path] = open_tmp();
    ASSERT_NE(temp, failed);
    EXPECT_EQ(fs::path(temp_path).parent_path(), dir.path() / "tmp");
    EXPECT_EQ(fs::path(temp_path).filename().string().rfind("tn-channel-engine-", 0), 0u);
    EXPECT_EQ(write(temp, "temporary"), 9u);
    const auto again = create(temp_path);
    ASSERT_NE(again, failed);
    EXPECT_TRUE(holds(temp_path, ""));
}

// The numbers the engine names are handles of the table: a descriptor of the process that
// the callbacks did not open, or one closed already, is never read, written, moved, sized
// or closed.
TEST_F(file_callbacks_test, descriptors_not_handed_out_answer_failure) {
    const int own = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(own, 0);
    const auto closed = open(scanned, 0);
    ASSERT_EQ(close(closed), 0u);
    for (const std::uint32_t file : {static_cast<std::uint32_t>(own), closed, 0u, 2u, 0x80000000u, failed}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read(file, 4), std::make_pair(failed, std::string()));
        EXPECT_EQ(write(file, "xx"), failed);
        std::vector<std::uint32_t> answers;
        const auto keep = [&](std::uint32_t value) { answers.push_back(value); };
        callbacks.seek_to_start(file, keep);
        callbacks.seek_to_end(file, keep);
        callbacks.seek_from_start(file, 1, keep);
        callbacks.seek_from_curr(file, 1, keep);
        callbacks.seek_from_end(file, -1, keep);
        callbacks.get_file_size(file, keep);
        callbacks.set_file_size(file, 0, keep);
        EXPECT_EQ(answers, std::vector<std::uint32_t>(7, failed));
        EXPECT_EQ(close(file), failed);
    }
    EXPECT_TRUE(fd_open(own));
    EXPECT_EQ(::lseek(own, 0, SEEK_CUR), 0);
    EXPECT_TRUE(holds(other, "other content"));
    ::close(own);
}

TEST_F(file_callbacks_test, read_write_and_seek) {
    const auto handle = open(scanned, 2);
    ASSERT_NE(handle, failed);
    EXPECT_EQ(read(handle, 0), std::make_pair(0u, std::string()));
    EXPECT_EQ(read(handle, 7), std::make_pair(7u, std::string("scanned")));
    // At the end of the file: the shorter count and exactly those bytes, then nothing.
    EXPECT_EQ(read(handle, 100), std::make_pair(8u, std::string(" content")));
    EXPECT_EQ(read(handle, 100), std::make_pair(0u, std::string()));
    EXPECT_EQ(write(handle, ""), 0u);
    std::vector<std::uint32_t> answers;
    const auto keep = [&](std::uint32_t value) { answers.push_back(value); };
    callbacks.seek_to_start(handle, keep);
    callbacks.seek_from_curr(handle, 3, keep);
    callbacks.seek_from_end(handle, -4, keep);
    callbacks.seek_to_end(handle, keep);
    callbacks.seek_from_start(handle, -1, keep);
    callbacks.seek_from_start(handle, 2, keep);
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 3, 11, 15, failed, 2}));
    EXPECT_EQ(write(handle, "AN"), 2u);
    EXPECT_TRUE(holds(scanned, "scANned content"));
    answers.clear();
    callbacks.set_file_size(handle, 4, keep);
    callbacks.get_file_size(handle, keep);
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 4}));

    // Read-only handles take no bytes.
    const auto reading = open(scanned, 0);
    EXPECT_EQ(write(reading, "x"), failed);
    answers.clear();
    callbacks.set_file_size(reading, 0, keep);
    EXPECT_EQ(answers, std::vector<std::uint32_t>{failed});
    EXPECT_TRUE(holds(scanned, "scAN"));
}

// Sizes and offsets travel as their low 32 bits; one answer never outgrows a frame.
TEST_F(file_callbacks_test, large_sparse_files) {
    const auto big = dir.path() / "big";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, (std::uint64_t{1} << 32) + 5);
    const auto big_path = big.string();
    callbacks.begin_call(&big_path);
    const auto handle = open(big.string(), 0);
    ASSERT_NE(handle, failed);
    std::vector<std::uint32_t> answers;
    const auto keep = [&](std::uint32_t value) { answers.push_back(value); };
    callbacks.get_file_size(handle, keep);
    callbacks.seek_to_end(handle, keep);
    callbacks.seek_to_start(handle, keep);
    EXPECT_EQ(answers, (std::vector<std::uint32_t>{5, 5, 0}));
    const auto [count, buf] = read(handle, 0xFFFFFFFF);
    EXPECT_EQ(count, os::callbacks_t::read_size_limit);
    EXPECT_EQ(buf.size(), os::callbacks_t::read_size_limit);
    EXPECT_EQ(buf.find_first_not_of('\0'), std::string::npos);
}

// The scanned file is deleted or renamed by name only while the name still stands for the
// file the scan looked at; renames stay in the directory and never replace a file.
TEST_F(file_callbacks_test, rename_and_delete_by_name) {
    const auto renamed = (dir.path() / "renamed").string();
    struct row_t {
        const char* what;
        std::string from;
        std::string to;
        bool renames;
    };
    const std::vector<row_t> rows = {
        {"another directory", scanned, (dir.path() / "sub" / "moved").string(), false},
        {"a relative path elsewhere", scanned, "moved", false},
        {"an existing file", scanned, other, false},
        {"a file not under scan", other, renamed, false},
        {"within the directory", scanned, renamed, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const bool had_target = fs::exists(row.to);
        EXPECT_EQ(rename(row.from, row.to), row.renames ? 0u : failed);
        EXPECT_EQ(fs::exists(row.from), !row.renames);
        EXPECT_EQ(fs::exists(row.to), row.renames || had_target);
    }
    EXPECT_TRUE(holds(renamed, "scanned content"));
    EXPECT_TRUE(holds(other, "other content"));

    // The scan follows its file to the new name; other names stay out of reach.
    EXPECT_EQ(remove(other), failed);
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(remove(renamed), 0u);
    EXPECT_FALSE(fs::exists(renamed));

    const auto [temp, temp_path] = open_tmp();
    ASSERT_NE(temp, failed);
    const auto temp_renamed = (dir.path() / "tmp" / "cured").string();
    EXPECT_EQ(rename(temp_path, other), failed);
    EXPECT_EQ(rename(temp_path, temp_renamed), 0u);
    EXPECT_EQ(remove(temp_renamed), 0u);
    EXPECT_FALSE(fs::exists(temp_renamed));
}

TEST_F(file_callbacks_test, file_replaced_under_the_scan_is_left_alone) {
    struct row_t {
        const char* what;
        bool pinned;        // the scan's identity given before the engine's first callback
        bool opened_first;  // an open of the scanned file records the identity
    };
    for (const auto& row : {row_t{"pinned identity", true, false}, row_t{"identity from an open", false, true}}) {
        SCOPED_TRACE(row.what);
        dir.write("scanned", "scanned content");
        callbacks.begin_call(&scanned);
        // As the scan does, the scanned file stays open, so its inode number is not reused.
        const tn::util::unique_fd_t fd(::open(scanned.c_str(), O_RDONLY | O_CLOEXEC));
        if (row.pinned) {
            callbacks.pin_identity(os::identity_of(fd.get()), 15);
        }
        if (row.opened_first) {
            EXPECT_NE(open(scanned, 0), failed);
        }
        fs::remove(scanned);
        dir.write("scanned", "replacement");
        EXPECT_EQ(remove(scanned), failed);
        EXPECT_EQ(rename(scanned, (dir.path() / "renamed").string()), failed);
        EXPECT_EQ(open(scanned, 2), failed);
        EXPECT_EQ(create(scanned), failed);
        EXPECT_TRUE(holds(scanned, "replacement"));
    }
}

TEST_F(file_callbacks_test, descriptors_left_open_are_closed_once) {
    log_capture_t log;
    const auto kept = open(scanned, 0);
    const auto closed = open(scanned, 0);
    const auto [temp, temp_path] = open_tmp();
    ASSERT_NE(temp, failed);
    EXPECT_EQ(close(closed), 0u);
    const auto line = [](std::uint32_t fd) { return "1 Closing abandoned file descriptor: " + std::to_string(fd); };

    callbacks.begin_call(&scanned);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line(kept), line(temp)}));
    EXPECT_FALSE(fd_open(static_cast<int>(kept)));
    EXPECT_FALSE(fd_open(static_cast<int>(temp)));
    EXPECT_EQ(callbacks.open_handles(), 0u);

    log.clear();
    callbacks.begin_call(&scanned);
    EXPECT_TRUE(log.lines().empty());

    const auto before = open_fd_count();
    {
        os::callbacks_t scan((dir.path() / "tmp").string(), false);
        scan.begin_call(&scanned);
        std::uint32_t handle = failed;
        scan.open_file(scanned, 0, [&](std::uint32_t value) { handle = value; });
        ASSERT_NE(handle, failed);
        log.clear();
    }
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(open_fd_count(), before);
}

// What a file looks like from outside: its size, bytes and modification time.
struct file_state_t {
    off_t size;
    std::string bytes;
    struct timespec mtime;
    bool operator==(const file_state_t& other) const {
        return size == other.size && bytes == other.bytes && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

// The state of a file expected to hold `expected_size` bytes: never more than one byte past
// them is read.
file_state_t state_of(const std::string& path, std::size_t expected_size) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_size, read_up_to(path, expected_size + 1), st.st_mtim};
}

// Every name-based callback, by every way of naming a file that is not the scan's: each
// answers -1, opens nothing and leaves the file as it was; by the same ways of naming, the
// scanned file itself is reached (identity, not text, decides).
TEST_F(file_callbacks_test, names_of_other_files_reach_nothing) {
    fs::create_symlink(other, dir.path() / "sub" / "link-to-other");
    fs::create_symlink(scanned, dir.path() / "sub" / "link-to-scanned");
    const auto via_parent = (dir.path() / "sub" / ".." / "other").string();
    const auto relative_other = fs::relative(other).string();
    const auto secret = dir.write("secret.pem", "-----BEGIN PRIVATE KEY-----");
    // An account file of the test's own, owned by root as the system's is, in a folder the
    // scan has no business in.
    fs::create_directory(dir.path() / "etc");
    const std::string account_line = "root:x:0:0:root:/root:/bin/sh\n";
    const auto accounts = dir.write("etc/passwd", account_line);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(accounts.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(accounts.c_str(), 0644), 0);
    // The files no callback may change, with the sizes they have.
    const std::vector<std::pair<std::string, std::size_t>> victims = {
        {other, std::string("other content").size()},
        {secret, std::string("-----BEGIN PRIVATE KEY-----").size()},
        {accounts, account_line.size()},
    };
    struct name_t {
        const char* what;
        std::string name;
        bool scan_file;  // the name stands for the scanned file
    };
    const std::vector<name_t> names = {
        {"absolute path", other, false},
        {"../ form", via_parent, false},
        {"symbolic link", (dir.path() / "sub" / "link-to-other").string(), false},
        {"relative name", relative_other, false},
        {"key file", secret, false},
        {"process environment", "/proc/self/environ", false},
        {"root-owned account file", accounts, false},
        {"scanned file by ../", (dir.path() / "sub" / ".." / "scanned").string(), true},
        {"scanned file by relative name", fs::relative(scanned).string(), true},
    };
    struct kind_t {
        const char* what;
        std::function<std::uint32_t(const std::string&)> call;
    };
    const std::vector<kind_t> kinds = {
        {"open_file 0", [&](const std::string& name) { return open(name, 0); }},
        {"open_file 1", [&](const std::string& name) { return open(name, 1); }},
        {"open_file 2", [&](const std::string& name) { return open(name, 2); }},
        {"create_file", [&](const std::string& name) { return create(name); }},
        {"get_file_attrib",
         [&](const std::string& name) {
             std::uint32_t answer = 0;
             callbacks.get_file_attrib(name, [&](std::uint32_t value) { answer = value; });
             return answer;
         }},
        {"rename_file", [&](const std::string& name) { return rename(name, name + "-moved"); }},
        {"delete_file", [&](const std::string& name) { return remove(name); }},
    };
    for (const auto& name : names) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + " by " + name.what);
            dir.write("scanned", "scanned content");
            callbacks.begin_call(&scanned);
            // As the scan does: the identity of the file it opened.
            const tn::util::unique_fd_t fd(::open(scanned.c_str(), O_RDONLY | O_CLOEXEC));
            callbacks.pin_identity(os::identity_of(fd.get()), 15);
            const bool proc = name.name.rfind("/proc/", 0) == 0;
            std::vector<file_state_t> victims_before;
            for (const auto& [path, size] : victims) {
                victims_before.push_back(state_of(path, size));
            }
            const auto before = open_fd_count();
            const auto answer = kind.call(name.name);
            for (std::size_t i = 0; i < victims.size(); ++i) {
                EXPECT_EQ(state_of(victims[i].first, victims[i].second), victims_before[i]) << victims[i].first;
            }
            if (!name.scan_file) {
                EXPECT_EQ(answer, failed);
                EXPECT_EQ(open_fd_count(), before);
                EXPECT_EQ(callbacks.open_handles(), 0u);
                if (!proc) {
                    EXPECT_TRUE(fs::exists(fs::symlink_status(name.name)));
                    EXPECT_FALSE(fs::exists(fs::symlink_status(name.name + "-moved")));
                }
                continue;
            }
            EXPECT_NE(answer, failed);
            fs::remove(name.name + "-moved");
        }
    }
    // The link to the scanned file is a name of its own: opened through, never renamed or
    // deleted.
    const auto link = (dir.path() / "sub" / "link-to-scanned").string();
    dir.write("scanned", "scanned content");
    callbacks.begin_call(&scanned);
    EXPECT_NE(open(scanned, 0), failed);
    EXPECT_NE(open(link, 0), failed);
    EXPECT_EQ(remove(link), failed);
    EXPECT_EQ(rename(link, (dir.path() / "sub" / "moved").string()), failed);
    EXPECT_TRUE(fs::is_symlink(link));
}

// A scan without a cure changes nothing of the scanned file, whatever the engine asks; each
// kind of refusal is logged once per scan, with the name escaped.
TEST_F(file_callbacks_test, no_change_without_a_cure) {
    const auto odd = dir.write("odd\nname\x1b", "odd content");
    os::callbacks_t scan((dir.path() / "tmp").string(), false);
    scan.begin_call(&odd);
    const auto before = state_of(odd, std::string("odd content").size());
    const auto reader = [&] {
        std::uint32_t answer = failed;
        scan.open_file(odd, 0, [&](std::uint32_t value) { answer = value; });
        return answer;
    }();
    ASSERT_NE(reader, failed);
    struct row_t {
        const char* what;
        std::function<std::uint32_t()> call;
    };
    std::uint32_t answer = 0;
    const auto keep = [&](std::uint32_t value) { answer = value; };
    const std::vector<row_t> rows = {
        {"writable open", [&] { return scan.open_file(odd, 1, keep), answer; }},
        {"read-write open", [&] { return scan.open_file(odd, 2, keep), answer; }},
        {"create_file", [&] { return scan.create_file(odd, keep), answer; }},
        {"write_file", [&] { return scan.write_file(reader, "x", keep), answer; }},
        {"set_file_size smaller", [&] { return scan.set_file_size(reader, 0, keep), answer; }},
        {"set_file_size larger", [&] { return scan.set_file_size(reader, 0x7FFFFFFF, keep), answer; }},
        {"rename_file", [&] { return scan.rename_file(odd, odd + "-renamed", keep), answer; }},
        {"delete_file", [&] { return scan.delete_file(odd, keep), answer; }},
    };
    log_capture_t log;
    for (int round = 0; round < 2; ++round) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(row.call(), failed);
            EXPECT_EQ(state_of(odd, before.bytes.size()), before);
        }
    }
    EXPECT_EQ(scan.open_handles(), 1u);
    EXPECT_FALSE(fs::exists(odd + "-renamed"));
    const auto escaped = (dir.path() / "odd\\x0Aname\\x1B").string();
    for (const char* kind : {"open_file", "create_file", "write_file", "set_file_size", "rename_file", "delete_file"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(log.count(std::string("1 Refused remote engine callback ") + kind + ": " + escaped), 1);
    }
    EXPECT_EQ(log.lines().size(), 6u);
}

// With a cure the scanned file may shrink and take bytes, but never grows past the size it
// had when the scan began.
TEST_F(file_callbacks_test, a_cure_never_makes_the_scanned_file_longer) {
    const tn::util::unique_fd_t fd(::open(scanned.c_str(), O_RDONLY | O_CLOEXEC));
    callbacks.pin_identity(os::identity_of(fd.get()), 15);
    const auto handle = open(scanned, 2);
    ASSERT_NE(handle, failed);
    std::uint32_t answer = 0;
    const auto keep = [&](std::uint32_t value) { answer = value; };
    struct row_t {
        const char* what;
        std::function<void()> call;
        std::uint32_t answer;
        std::string content;
    };
    const std::vector<row_t> rows = {
        {"grow by one", [&] { callbacks.set_file_size(handle, 16, keep); }, failed, "scanned content"},
        {"grow to 4 GiB", [&] { callbacks.set_file_size(handle, 0xFFFFFFFF, keep); }, failed, "scanned content"},
        {"write past the end",
         [&] {
             callbacks.seek_from_start(handle, 14, keep);
             callbacks.write_file(handle, "TT", keep);
         },
         failed, "scanned content"},
        {"write far away",
         [&] {
             callbacks.seek_from_start(handle, 0x7FFFFFFF, keep);
             callbacks.write_file(handle, "T", keep);
         },
         failed, "scanned content"},
        {"overwrite the last byte",
         [&] {
             callbacks.seek_from_start(handle, 14, keep);
             callbacks.write_file(handle, "T", keep);
         },
         1, "scanned contenT"},
        {"same size", [&] { callbacks.set_file_size(handle, 15, keep); }, 0, "scanned contenT"},
        {"shrink", [&] { callbacks.set_file_size(handle, 7, keep); }, 0, "scanned"},
        {"back to the size it had", [&] { callbacks.set_file_size(handle, 15, keep); }, 0,
         std::string("scanned") + std::string(8, '\0')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.call();
        EXPECT_EQ(answer, row.answer);
        EXPECT_TRUE(holds(scanned, row.content));
    }
}

// One scan holds at most max_open_handles handles at once and makes at most max_temp_files
// temporary files; past a bound a call answers -1 and opens nothing, and the scan's end
// removes every file it made, also one the engine renamed.
TEST_F(file_callbacks_test, bounds_of_one_scan) {
    const auto temp_dir = dir.path() / "tmp";
    const auto before = open_fd_count();
    log_capture_t log;
    {
        os::callbacks_t scan(temp_dir.string(), true);
        scan.begin_call(&scanned);
        const auto make_temp = [&] {
            std::pair<std::uint32_t, std::string> made;
            scan.open_tmp_file([&](std::uint32_t value, std::string file) { made = {value, file}; });
            return made;
        };
        const auto open_scanned = [&] {
            std::uint32_t answer = failed;
            scan.open_file(scanned, 0, [&](std::uint32_t value) { answer = value; });
            return answer;
        };
        const auto close_handle = [&](std::uint32_t handle) { scan.close_file(handle, [](std::uint32_t) {}); };

        std::vector<std::uint32_t> held;
        for (std::size_t i = 0; i + 1 < os::callbacks_t::max_open_handles; ++i) {
            held.push_back(make_temp().first);
            ASSERT_NE(held.back(), failed);
        }
        held.push_back(open_scanned());
        ASSERT_NE(held.back(), failed);
        const auto at_bound = open_fd_count();
        EXPECT_EQ(make_temp(), std::make_pair(failed, std::string()));
        EXPECT_EQ(open_scanned(), failed);
        EXPECT_EQ(open_fd_count(), at_bound);
        for (const auto handle : held) {
            close_handle(handle);
        }

        std::size_t made = os::callbacks_t::max_open_handles - 1;
        std::string renamed;
        while (made < os::callbacks_t::max_temp_files) {
            const auto [handle, path] = make_temp();
            ASSERT_NE(handle, failed);
            close_handle(handle);
            if (renamed.empty()) {
                renamed = (temp_dir / "renamed-by-the-engine").string();
                scan.rename_file(path, renamed, [](std::uint32_t value) { EXPECT_EQ(value, 0u); });
            }
            ++made;
        }
        EXPECT_EQ(make_temp(), std::make_pair(failed, std::string()));
        EXPECT_EQ(make_temp(), std::make_pair(failed, std::string()));
        EXPECT_EQ(open_scanned(), held.front()) << "handles are bounded while open, not per scan";
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_dir), fs::directory_iterator())),
                  os::callbacks_t::max_temp_files);
        EXPECT_TRUE(fs::exists(renamed));
    }
    EXPECT_TRUE(fs::is_empty(temp_dir));
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_TRUE(holds(scanned, "scanned content"));
    EXPECT_EQ(log.count("1 Refused remote engine callback open_tmp_file: "), 1);
    EXPECT_EQ(log.count("1 Refused remote engine callback open_file: "), 1);
}

TEST_F(file_callbacks_test, answers_without_file_system) {
    const auto supported = callbacks.supported_callbacks();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    supported.GetReflection()->ListFields(supported, &fields);
    std::vector<int> numbers;
    for (const auto* field : fields) {
        EXPECT_TRUE(supported.GetReflection()->GetBool(supported, field));
        numbers.push_back(field->number());
    }
    EXPECT_EQ(numbers, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 27, 32}));

    for (const bool answer : {true, false}) {
        os::callbacks_t scan(dir.path().string(), answer);
        std::vector<std::uint32_t> answers;
        for (const std::uint32_t prompt : {0u, 1u, 2u, 6u, 7u}) {
            scan.prompt_on(prompt, [&](std::uint32_t value) { answers.push_back(value); });
        }
        EXPECT_EQ(answers, (std::vector<std::uint32_t>{answer ? 1u : 0u, 0, 1, 1, 0}));
    }

    std::uint32_t mode = 0;
    callbacks.get_file_attrib(scanned, [&](std::uint32_t value) { mode = value; });
    EXPECT_TRUE(S_ISREG(mode));
    callbacks.get_file_attrib((dir.path() / "missing").string(), [&](std::uint32_t value) { mode = value; });
    EXPECT_EQ(mode, failed);

    os::callbacks_t nowhere((dir.path() / "missing").string(), false);
    std::pair<std::uint32_t, std::string> temp{0, "x"};
    nowhere.open_tmp_file([&](std::uint32_t value, std::string file) { temp = {value, file}; });
    EXPECT_EQ(temp, std::make_pair(failed, std::string()));
}

// Callbacks on a file system that changes under them: `change` runs once, between a name's
// check and its open, and `widen` opens every name read-write whatever was asked.
class changing_callbacks_t : public os::callbacks_t {
public:
    using os::callbacks_t::callbacks_t;

    std::function<void(const std::string&)> change;
    bool widen = false;

protected:
    int open_name(const std::string& file, int flags) override {
        if (change) {
            std::exchange(change, nullptr)(file);
        }
        return os::callbacks_t::open_name(file, widen ? (flags & ~O_ACCMODE) | O_RDWR : flags);
    }
};

// A name that stood for the scanned file at its check and names another file by the time it is
// opened: the descriptor tells, and nothing of the other file is opened, kept or truncated.
TEST(changing_file_system_test, a_name_swapped_after_its_check_opens_nothing) {
    struct swap_t {
        const char* what;
        // Puts the victim in the scanned file's place; returns where the victim's bytes are.
        std::function<std::string(const temp_dir_t&, const std::string& scanned, const std::string& victim)> swap;
    };
    const std::vector<swap_t> swaps = {
        {"another file renamed over it",
         [](const temp_dir_t&, const std::string& scanned, const std::string& victim) {
             fs::rename(victim, scanned);
             return scanned;
         }},
        {"a symbolic link put in its place",
         [](const temp_dir_t&, const std::string& scanned, const std::string& victim) {
             fs::remove(scanned);
             fs::create_symlink(victim, scanned);
             return victim;
         }},
    };
    struct kind_t {
        const char* what;
        std::function<std::uint32_t(os::callbacks_t&, const std::string&)> call;
    };
    const auto opening = [](std::uint32_t mode) {
        return [mode](os::callbacks_t& callbacks, const std::string& name) {
            std::uint32_t answer = 0;
            callbacks.open_file(name, mode, [&](std::uint32_t value) { answer = value; });
            return answer;
        };
    };
    const std::vector<kind_t> kinds = {
        {"open_file 0", opening(0)},
        {"open_file 1", opening(1)},
        {"open_file 2", opening(2)},
        {"create_file",
         [](os::callbacks_t& callbacks, const std::string& name) {
             std::uint32_t answer = 0;
             callbacks.create_file(name, [&](std::uint32_t value) { answer = value; });
             return answer;
         }},
    };
    const std::string victim_content = "victim content";
    for (const auto& swap : swaps) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + ", " + swap.what);
            temp_dir_t dir;
            const auto scanned = dir.write("scanned", "scanned content");
            const auto victim = dir.write("victim", victim_content);
            changing_callbacks_t callbacks(dir.path().string(), true);
            callbacks.begin_call(&scanned);
            // As the scan does, the scanned file stays open, so its inode number is not reused.
            const tn::util::unique_fd_t fd(::open(scanned.c_str(), O_RDONLY | O_CLOEXEC));
            callbacks.pin_identity(os::identity_of(fd.get()), 15);
            std::string victim_now;
            callbacks.change = [&](const std::string& name) {
                EXPECT_EQ(name, scanned);
                victim_now = swap.swap(dir, scanned, victim);
            };
            const auto before = open_fd_count();
            EXPECT_EQ(kind.call(callbacks, scanned), failed);
            EXPECT_FALSE(callbacks.change) << "the name was not opened";
            EXPECT_EQ(callbacks.open_handles(), 0u);
            EXPECT_EQ(open_fd_count(), before);
            EXPECT_TRUE(holds(victim_now, victim_content));
        }
    }
}

// A scan without a cure never writes nor sizes its file, also through a handle that the system
// opened writable: the refusal does not rest on the kernel refusing a read-only handle.
TEST(changing_file_system_test, no_change_without_a_cure_through_a_writable_handle) {
    temp_dir_t dir;
    const auto scanned = dir.write("scanned", "scanned content");
    changing_callbacks_t callbacks(dir.path().string(), false);
    callbacks.widen = true;
    callbacks.begin_call(&scanned);
    std::uint32_t handle = failed;
    callbacks.open_file(scanned, 0, [&](std::uint32_t value) { handle = value; });
    ASSERT_NE(handle, failed);
    ASSERT_EQ(::fcntl(static_cast<int>(handle), F_GETFL) & O_ACCMODE, O_RDWR);
    struct row_t {
        const char* what;
        std::function<void(tn::remote_engine::set_file_size_reply_t)> call;
    };
    const std::vector<row_t> rows = {
        {"write_file", [&](auto reply) { callbacks.write_file(handle, "EVIL", reply); }},
        {"set_file_size to nothing", [&](auto reply) { callbacks.set_file_size(handle, 0, reply); }},
        {"set_file_size shorter", [&](auto reply) { callbacks.set_file_size(handle, 7, reply); }},
        {"set_file_size the same", [&](auto reply) { callbacks.set_file_size(handle, 15, reply); }},
        {"set_file_size longer", [&](auto reply) { callbacks.set_file_size(handle, 0x7FFFFFFF, reply); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint32_t answer = 0;
        row.call([&](std::uint32_t value) { answer = value; });
        EXPECT_EQ(answer, failed);
        EXPECT_TRUE(holds(scanned, "scanned content"));
    }
}

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const boost::system::system_error& error) {
        return error.code().message() + " @" + std::string(error.what()).substr(0, std::string(error.what()).find(':'));
    } catch (const std::exception& error) {
        return error.what();
    }
    return "ok";
}

TEST(scanned_file_test, helpers) {
    temp_dir_t dir;
    const auto file = dir.write("file", "0123456789");
    const auto other = dir.write("other", "other");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "sub");

    const auto fd = os::open_regular_file(file, true);
    const auto info = os::inode_info(fd.get());
    EXPECT_EQ(info.size(), 10u);
    EXPECT_EQ(info.attributes() & S_IFMT, S_IFREG);
    EXPECT_TRUE(info.has_timestamp());
    EXPECT_FALSE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);

    const auto no_entry = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct row_t {
        const char* what;
        std::function<void()> action;
        std::string error;
    };
    const std::vector<row_t> rows = {
        {"directory", [&] { os::open_regular_file((dir.path() / "sub").string(), false); }, "Not a regular file"},
        {"FIFO, writable", [&] { os::open_regular_file((dir.path() / "fifo").string(), true); }, "Not a regular file"},
        {"FIFO", [&] { os::open_regular_file((dir.path() / "fifo").string(), false); }, "Not a regular file"},
        {"missing", [&] { os::open_regular_file((dir.path() / "missing").string(), false); }, no_entry + " @open"},
        {"rename elsewhere", [&] { os::safe_rename(fd.get(), file, (dir.path() / "sub" / "x").string()); },
         std::make_error_code(std::errc::cross_device_link).message() + " @renameat"},
        {"rename relative", [&] { os::safe_rename(fd.get(), file, "x"); },
         std::make_error_code(std::errc::cross_device_link).message() + " @renameat"},
        {"rename onto a file", [&] { os::safe_rename(fd.get(), file, other); },
         std::make_error_code(std::errc::file_exists).message() + " @renameat"},
        {"remove another file", [&] { os::safe_remove(fd.get(), other); }, no_entry + " @fstat"},
        {"rename within", [&] { os::safe_rename(fd.get(), file, (dir.path() / "renamed").string()); }, "ok"},
        {"remove the old name", [&] { os::safe_remove(fd.get(), file); }, no_entry + " @openat"},
        {"remove", [&] { os::safe_remove(fd.get(), (dir.path() / "renamed").string()); }, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(error_of(row.action), row.error);
    }
    EXPECT_TRUE(holds(other, "other"));
    EXPECT_FALSE(fs::exists(dir.path() / "renamed"));
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
