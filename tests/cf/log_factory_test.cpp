/*
 * Checks how a vl::Log configuration becomes a log back-end and what the back-ends write. The
 * mappings of levels and facilities are checked as tables, while the back-ends run for real and
 * their output is read back from a temporary file, a pipe or a socket bound at /dev/log.
 * cf_make_log builds a back-end, cf_log_set installs it for the whole process and cf_log_write
 * then sends lines to it. The installed log, the threshold and the environment variable are
 * process-wide and stay changed after a test, so the tests count on starting in a fresh process.
 */
#include "cf/log_factory.hpp"

#include "cf/log_backends.hpp"

#include <boost/filesystem.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Reads until end of file or an error. On the non-blocking read end of pipe_t an empty pipe is
// such an error (EAGAIN), so this returns what has arrived even though the write end is still
// open.
std::string read_fd(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Owns both ends of a pipe and closes them at scope exit, so it must not be copied: the copy would
// close the same descriptors again. The read end is non-blocking because a test reads while it
// still holds the write end.
struct pipe_t {
    pipe_t() {
        // A fatal ASSERT returns from the enclosing function, which googletest does not allow in a
        // constructor.
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~pipe_t() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
};

vl::Log log_of_type(vl::Log::LogType type) {
    vl::Log config;
    config.set_type(type);
    return config;
}

// Each % becomes a random hex digit, which keeps tests running side by side out of each other's
// directories. The caller removes the directory.
boost::filesystem::path temp_dir() {
    auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tarnd-log-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(log_factory, configured_levels) {
    // Configured levels count from 1 and internal ones from 0, so 2 becomes 1. Values outside 1 to
    // 5 fall back to 4, which lets through errors only.
    const std::pair<int, int> levels[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
    for (const auto& [configured, level] : levels) {
        EXPECT_EQ(cf_log_level_from_config(configured), level) << configured;
    }
    EXPECT_EQ(vl::Log().facility(), vl::Log::DAEMON);
}

TEST(log_factory, syslog_facilities_and_priorities) {
    // The accepted numbers have a gap: 1 to 3 and 10 to 17 have a meaning, and those tried in the
    // gap (4, 9) or outside (0, 18, -5) become LOG_DAEMON.
    const std::pair<int, int> facilities[] = {
        {1, LOG_DAEMON},  {2, LOG_USER},    {3, LOG_MAIL},    {4, LOG_DAEMON},  {9, LOG_DAEMON},  {10, LOG_LOCAL0},
        {11, LOG_LOCAL1}, {12, LOG_LOCAL2}, {13, LOG_LOCAL3}, {14, LOG_LOCAL4}, {15, LOG_LOCAL5}, {16, LOG_LOCAL6},
        {17, LOG_LOCAL7}, {18, LOG_DAEMON}, {0, LOG_DAEMON},  {-5, LOG_DAEMON},
    };
    for (const auto& [configured, facility] : facilities) {
        EXPECT_EQ(cf_syslog_facility(configured), facility) << configured;
    }
    const std::pair<int, int> priorities[] = {{0, LOG_DEBUG},   {1, LOG_INFO}, {2, LOG_NOTICE},
                                              {3, LOG_WARNING}, {4, LOG_ERR},  {7, LOG_ERR}};
    for (const auto& [level, priority] : priorities) {
        EXPECT_EQ(cf_syslog_priority(level), priority) << level;
    }
    // AUTO does not name a back-end, so the result is null and a caller has to be ready for that.
    EXPECT_EQ(cf_make_log(log_of_type(vl::Log::AUTO), nullptr, nullptr), nullptr);
}

TEST(log_factory, file_log_lines) {
    const auto dir = temp_dir();
    const auto path = (dir / "tarnd.log").string();
    vl::Log config = log_of_type(vl::Log::FILE);
    config.set_path(path);
    cf_log_set(cf_make_log(config, nullptr, nullptr));
    cf_log_write(2, "x");
    // A second log on the same path while the first is still installed must append: the test later
    // expects the line of the first log above the line of this one.
    auto log = cf_make_log(config, nullptr, nullptr);
    // The form with a prefix and a number writes "[engine-3] y" after the time, with neither the
    // process id nor the level name.
    log->write("engine", 3, "y");
    log.reset();

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask removes the file type bits. The log must be readable and writable by its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string notice, prefixed;
    std::getline(in, notice);
    std::getline(in, prefixed);
    const std::string stamp = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";
    // regex_match has to cover the whole line, so anything extra before or after the expected
    // parts fails the test.
    EXPECT_TRUE(std::regex_match(notice, std::regex(stamp + " \\[" + std::to_string(::getpid()) + "\\] Notice: x")))
        << notice;
    EXPECT_TRUE(std::regex_match(prefixed, std::regex(stamp + R"( \[engine-3\] y)"))) << prefixed;
    boost::filesystem::remove_all(dir);
}

TEST(log_factory, file_that_cannot_be_created) {
    vl::Log config = log_of_type(vl::Log::FILE);
    config.set_path("/nonexistent/x.log");
    try {
        // The parent directory does not exist, so the open fails with ENOENT. The exception comes
        // from cf_make_log itself, before anything is installed.
        cf_make_log(config, nullptr, nullptr);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot create log: No such file or directory [system:2]: \"/nonexistent/x.log\"");
    }
}

TEST(log_factory, extra_pipe_gets_copies_with_file_and_syslog_but_not_stderr) {
    const auto dir = temp_dir();
    pipe_t extra;
    ::setenv("COM_VELTO_ADD_LOG_PIPE", std::to_string(extra.fds[1]).c_str(), 1);
    // Lets the factory's own Debug lines through, which are part of the text expected below.
    cf_log_threshold = 0;

    vl::Log file = log_of_type(vl::Log::FILE);
    file.set_path((dir / "a.log").string());
    cf_log_set(cf_make_log(file, nullptr, nullptr));
    cf_log_write(2, "to file");
    cf_log_set(cf_make_log(log_of_type(vl::Log::SYSLOG), nullptr, nullptr));
    cf_log_write(3, "to syslog");
    cf_log_set(cf_make_log(log_of_type(vl::Log::STDERR), nullptr, nullptr));
    cf_log_write(4, "to stderr");
    vl::Log stamped = log_of_type(vl::Log::STDERR);
    stamped.set_show_timestamp(true);
    cf_log_set(cf_make_log(stamped, nullptr, nullptr));
    cf_log_write(4, "to stderr with time");

    const std::string fd_text = std::to_string(extra.fds[1]);
    // The first Debug line is logged before any log is installed, so it is held back and replayed
    // once the file log is in place. The third belongs to the making of the stderr log: the syslog
    // log with its pipe is still the installed one at that moment. Once stderr is installed
    // nothing more reaches the pipe, neither its lines nor the Debug line for the log with
    // timestamps.
    EXPECT_EQ(read_fd(extra.fds[0]), "Debug: Log Factory: Additional log - " + fd_text +
                                         "\nNotice: to file\nDebug: Log Factory: Additional log - " + fd_text +
                                         "\nWarning: to syslog\nDebug: Log Factory: Additional log - " + fd_text +
                                         "\n");
    boost::filesystem::remove_all(dir);
}

TEST(log_factory, malformed_extra_pipe_variable) {
    // Keeps each line in its formatted form, so that one comparison checks both level and text.
    class recording_log_t : public cf_log_t {
    public:
        recording_log_t() : cf_log_t(nullptr, nullptr) {}
        void open() override {}
        void write(int level, const std::string& text) override { lines.push_back(cf_format_line(level, text)); }
        void write(const std::string&, int, const std::string&) override {}
        void out_of_memory() override {}
        std::vector<std::string> lines;
    };
    for (const char* value : {"", "7x"}) {
        SCOPED_TRACE(value);
        auto recorder = std::make_shared<recording_log_t>();
        // The recorder has to be installed before cf_make_log runs, because the complaint goes to
        // the log installed at that time. A new one per value means exactly one line is expected.
        cf_log_set(recorder);
        ::setenv("COM_VELTO_ADD_LOG_PIPE", value, 1);
        // A malformed value is reported but does not stop the factory by an exception. The whole
        // value must be a number: "7x" is refused although it starts with a digit.
        auto log = cf_make_log(log_of_type(vl::Log::SYSLOG), nullptr, nullptr);
        EXPECT_EQ(recorder->lines,
                  std::vector<std::string>{"Error: Log Factory: Wrong environment variable COM_VELTO_ADD_LOG_PIPE"});
    }
}

// syslog(3) sends to the datagram socket /dev/log. The test listens there itself, on a /dev
// of its own: a file system of the test's over /dev in a mount namespace of the process's own,
// so the host's /dev is never written and the host's syslog daemon, if any, sees nothing.
TEST(log_factory, syslog_lines_carry_facility_and_priority) {
    // Creating a mount namespace usually needs privileges, so an ordinary run skips the test. It
    // must succeed before the first mount call, which would otherwise act on the host's mounts.
    if (::unshare(CLONE_NEWNS) != 0) {
        GTEST_SKIP() << "needs a mount namespace of its own: " << std::strerror(errno);
    }
    // Nothing mounted from here on reaches the host's mounts.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tarnd-test", "/dev", "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The destructor also runs when a failed ASSERT returns early. MNT_DETACH lets the unmount
    // succeed while sockets in the directory are still in use.
    struct unmount_t {
        ~unmount_t() { ::umount2("/dev", MNT_DETACH); }
    } unmount;
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    // The socket has to be bound before the first line is logged, or syslog would find nobody
    // listening and the line would be lost.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    vl::Log config = log_of_type(vl::Log::SYSLOG);
    config.set_facility(vl::Log::LOCAL3);
    config.set_ident("tarnd-test");
    ::unsetenv("COM_VELTO_ADD_LOG_PIPE");
    cf_log_set(cf_make_log(config, nullptr, nullptr));
    cf_log_write(2, "notice line");
    cf_log_write(0, "debug line");

    // Other processes (test cases running alongside) may log to /dev/log while it is ours:
    // only this process's lines count.
    const std::string pid = std::to_string(::getpid());
    // If a line never arrives, recv fails after five seconds and the test fails instead of
    // hanging.
    const timeval patience{5, 0};
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    char datagram[1024];
    std::vector<std::string> received;
    while (received.size() < 2) {
        const ssize_t got = ::recv(listener, datagram, sizeof datagram, 0);
        ASSERT_GT(got, 0);
        std::string line(datagram, static_cast<std::size_t>(got));
        if (line.find("[" + pid + "]: ") != std::string::npos) {
            received.push_back(std::move(line));
        }
    }
    ::close(listener);
    // The number in angle brackets is facility times 8 plus severity: LOCAL3 is 19, so a notice
    // (5) gives 19 * 8 + 5 = 157 and a debug line (7) gives 159.
    EXPECT_TRUE(std::regex_match(received[0], std::regex("<157>.* tarnd-test\\[" + pid + "\\]: notice line")))
        << received[0];
    EXPECT_TRUE(std::regex_match(received[1], std::regex("<159>.* tarnd-test\\[" + pid + "\\]: debug line")))
        << received[1];
}
