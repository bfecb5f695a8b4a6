/*
 * Runs the local acceptor against real Unix sockets in a fresh temporary directory, and checks the
 * function that gives a socket file its group. A test opens a path, connects blocking clients to
 * it and then runs the shared io_context, which is when accepted sockets reach the collecting
 * delegate. A connect succeeds once the client is in the listener's backlog, so a connected client
 * is not yet an accepted one. Some tests change state of the whole process (umask, descriptor
 * limit, a system group) and put it back before they end.
 */
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tn/io/local_acceptor.hpp"
#include "tn/service/socket_group.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using tn::io::local_acceptor_t;
using endpoint_t = local_acceptor_t::endpoint_t;
using socket_t = local_acceptor_t::socket_t;

// Holding the sockets keeps the connections open, and their order is the order of acceptance, so
// tests can pair clients[i] with the i-th connect.
struct collecting_delegate_t : local_acceptor_t::delegate_t {
    std::vector<socket_t> clients;
    void on_accept(socket_t client) override { clients.push_back(std::move(client)); }
};

// The member order matters: the context is declared before the delegate and the acceptor, so it is
// destroyed after the sockets and the listener that refer to it.
struct local_acceptor : ::testing::Test {
    std::string directory;
    boost::asio::io_context context;
    collecting_delegate_t delegate;
    std::unique_ptr<local_acceptor_t> acceptor = std::make_unique<local_acceptor_t>(&delegate, context);

    local_acceptor() {
        std::string pattern = "/tmp/tarnd-io-XXXXXX";
        // mkdtemp replaces the X's inside the buffer it is given and returns that buffer, so the
        // pattern has to be a writable string and not a literal.
        directory = ::mkdtemp(pattern.data());
    }
    ~local_acceptor() override {
        // The acceptor goes first, while its socket file still has a directory to be removed from;
        // remove_all then takes whatever a test left behind.
        acceptor.reset();
        std::filesystem::remove_all(directory);
    }

    std::string path(const std::string& name) const { return directory + "/" + name; }

    // Reports through the error code instead of throwing, so a falsy result means connected. That
    // is why tests expect FALSE for success.
    boost::system::error_code connect(const std::string& socket_path, socket_t& client) {
        boost::system::error_code error;
        client.connect(endpoint_t(socket_path), error);
        return error;
    }

    // Runs the loop until the delegate holds `count` clients (or nothing is left to do).
    void accept_until(std::size_t count) {
        // run_one blocks until a handler has run and returns 0 only when the context is stopped or
        // out of work. A pending accept is work, so a count above the number of connected clients
        // would wait forever.
        while (delegate.clients.size() < count && context.run_one()) {
        }
    }

    static bool exists(const std::string& p) {
        struct stat status {};
        // lstat looks at the name itself and not at what a symlink points to, so a link counts as
        // existing even when its target is gone.
        return ::lstat(p.c_str(), &status) == 0;
    }
};

std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe)) {
            output += chunk;
        }
        ::pclose(pipe);
    }
    return output;
}

TEST_F(local_acceptor, hands_every_accepted_client_to_the_delegate) {
    acceptor->open(endpoint_t(path("s")));
    socket_t first(context), second(context);
    ASSERT_FALSE(connect(path("s"), first));
    ASSERT_FALSE(connect(path("s"), second));
    accept_until(2);
    ASSERT_EQ(delegate.clients.size(), 2u);
    // The byte goes in at the second client and comes out at clients[1], which proves both the
    // order and that the sockets are really connected.
    boost::asio::write(second, boost::asio::buffer("x", 1));
    char byte = 0;
    boost::asio::read(delegate.clients[1], boost::asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'x');
}

TEST_F(local_acceptor, a_rebind_closes_the_old_listener_and_removes_its_file) {
    acceptor->open(endpoint_t(path("old")));
    socket_t waiting(context);
    ASSERT_FALSE(connect(path("old"), waiting));  // in the old backlog, never accepted
    acceptor->open(endpoint_t(path("new")));
    EXPECT_FALSE(exists(path("old")));
    socket_t late(context), fresh(context);
    EXPECT_TRUE(connect(path("old"), late));
    ASSERT_FALSE(connect(path("new"), fresh));
    // Runs for a fixed time instead of stopping at the first client, so that a wrongly surviving
    // accept for the old backlog would show up as a second one.
    context.run_for(std::chrono::milliseconds(100));
    ASSERT_EQ(delegate.clients.size(), 1u);
    // Tells the two candidates apart: only the client of the new path writes, so the accepted
    // socket cannot be the one left waiting on the old path.
    boost::asio::write(fresh, boost::asio::buffer("n", 1));
    char byte = 0;
    boost::asio::read(delegate.clients[0], boost::asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'n');

    acceptor->open(endpoint_t(path("new")));  // the same path again
    socket_t again(context);
    EXPECT_FALSE(connect(path("new"), again));
}

TEST_F(local_acceptor, only_a_socket_file_nobody_answers_on_is_replaced) {
    const std::string target = path("target");
    struct case_t {
        const char* name;
        std::function<void()> prepare;  // puts something at target
        bool replaced;
    };
    // Lives outside the lambda that opens it, because it must still be listening when the acceptor
    // tries the path; closed earlier, it would be just another left-over socket.
    boost::asio::local::stream_protocol::acceptor other_listener(context);
    const std::vector<case_t> cases = {
        {"regular file", [&] { std::ofstream(target) << "data"; }, false},
        {"socket of a live listener",
         [&] {
             other_listener.open();
             other_listener.bind(endpoint_t(target));
             other_listener.listen();
         },
         false},
        {"symlink to a left-over socket",
         [&] {
             // Asio closes the listener at the end of the lambda but does not unlink its file,
             // which leaves a socket file that nobody answers on.
             boost::asio::local::stream_protocol::acceptor gone(context, endpoint_t(path("left-over")));
             std::filesystem::create_symlink(path("left-over"), target);
         },
         false},
        {"left-over socket", [&] { boost::asio::local::stream_protocol::acceptor gone(context, endpoint_t(target)); },
         true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left. On a symlink this removes the link and not its
        // target, and a missing file is no error.
        std::filesystem::remove(target);
        c.prepare();
        if (c.replaced) {
            EXPECT_NO_THROW(acceptor->open(endpoint_t(target))) << c.name;
            socket_t client(context);
            EXPECT_FALSE(connect(target, client)) << c.name;
            accept_until(1);
            EXPECT_EQ(delegate.clients.size(), 1u) << c.name;
            continue;
        }
        try {
            acceptor->open(endpoint_t(target));
            ADD_FAILURE() << c.name << ": bound";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(e.code() == boost::system::errc::address_in_use) << c.name << ": " << e.code();
            // rfind from position 0 can match only at the start, so this is a prefix test; the
            // system's own error text after it stays open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot bind to " + target + ": ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(exists(target)) << c.name;
    }
    socket_t client(context);
    EXPECT_FALSE(connect(target, client)) << "the failed opens left the live listener alone";
}

TEST_F(local_acceptor, closing_removes_the_socket_file_but_never_a_replacement) {
    acceptor->open(endpoint_t(path("a")));
    acceptor.reset();
    EXPECT_FALSE(exists(path("a")));

    acceptor = std::make_unique<local_acceptor_t>(&delegate, context);
    acceptor->open(endpoint_t(path("b")));
    // Same path, different file: a close that went by the name alone would delete the stranger's
    // file here.
    std::filesystem::remove(path("b"));
    std::ofstream(path("b")) << "someone else's";
    acceptor.reset();
    EXPECT_TRUE(exists(path("b")));
}

// The lowest descriptor number that is free: a limit of that many descriptors leaves none.
int lowest_free_descriptor() {
    // dup returns the lowest unused number. With 0 to 8 open it gives 9, and a limit of 9 allows
    // only numbers below 9, so nothing new can be opened while the open ones keep working.
    const int probe = ::dup(0);
    ::close(probe);
    return probe;
}

TEST_F(local_acceptor, out_of_descriptors_it_pauses_logs_once_and_accepts_once_they_are_back) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime probes memory through a pipe: without descriptors it fails";
#endif
    log_capture_t log;
    acceptor->open(endpoint_t(path("s")));
    // The clients connect before the limit drops, since each needs a descriptor of its own; they
    // then wait in the backlog.
    std::vector<socket_t> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(context);
        ASSERT_FALSE(connect(path("s"), clients.back()));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // Only the soft limit is lowered. The hard limit stays, so the saved value can be restored
    // without privileges.
    none.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Several pauses of 250 ms pass; the listener neither ends nor spins.
    EXPECT_NO_THROW(context.run_for(std::chrono::milliseconds(900)));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(delegate.clients.empty());
    // At 250 ms a pause, 900 ms hold about three retries after the first failure, yet only the
    // first may be logged.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(
        log.texts(tn::util::log_level_t::warning),
        std::vector<std::string>{"Local acceptor: out of resources, accepting again in 250 ms: Too many open files"});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Short slices under a deadline make an acceptor that never resumes fail the test;
    // accept_until could hang on it.
    while (delegate.clients.size() < clients.size() && std::chrono::steady_clock::now() < deadline) {
        context.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(delegate.clients.size(), clients.size());
}

TEST_F(local_acceptor, destroyed_with_an_accept_pending_it_calls_nobody) {
    acceptor->open(endpoint_t(path("s")));
    socket_t client(context);
    ASSERT_FALSE(connect(path("s"), client));
    // The client is already in the backlog, so the accept may be ready to complete at this moment.
    // The run below must then neither reach the delegate nor find work that keeps it from
    // returning.
    acceptor.reset();
    EXPECT_NO_THROW(context.run());
    EXPECT_TRUE(delegate.clients.empty());
}

TEST_F(local_acceptor, paths_longer_than_a_unix_socket_address_are_refused) {
    const std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;  // room for the terminating NUL
    // The 1 is the slash. On Linux sun_path has 108 bytes, so longest is 107, and a directory of
    // 20 characters is followed by a slash and 86 p's.
    const std::string fits = directory + "/" + std::string(longest - directory.size() - 1, 'p');
    ASSERT_EQ(fits.size(), longest);
    acceptor->open(endpoint_t(fits));
    EXPECT_TRUE(exists(fits));
    try {
        // One byte over the limit already makes the endpoint's constructor throw, before open is
        // entered.
        acceptor->open(endpoint_t(fits + "q"));
        ADD_FAILURE() << "a path of " << fits.size() + 1 << " bytes was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::make_error_code(boost::asio::error::name_too_long));
    }
}

TEST_F(local_acceptor, socket_file_gets_the_mode_of_the_umask_and_the_configured_group) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to create a group and give files to it";
    }
    // A group of the test's own, named after the process, removed however the test ends.
    const std::string group = "tarnd-io-test-" + std::to_string(::getpid());
    if (::getgrnam(group.c_str()) != nullptr) {
        GTEST_SKIP() << "a group " << group << " exists already";
    }
    ASSERT_EQ(std::system(("groupadd " + group).c_str()), 0);
    // A destructor does the cleanup because a failed ASSERT returns from the test at once and
    // would skip a plain call at the end.
    struct remove_group_t {
        std::string name;
        ~remove_group_t() { EXPECT_EQ(std::system(("groupdel " + name).c_str()), 0); }
    } remove_group{group};
    const struct group* entry = ::getgrnam(group.c_str());
    ASSERT_NE(entry, nullptr);
    // Copied out because getgrnam's entry lies in static storage that a later lookup may
    // overwrite.
    const gid_t gid = entry->gr_gid;

    // bind creates the file with 0777 less the umask: 0777 without 006 is 0771. The umask belongs
    // to the whole process, so it is changed just around open.
    const mode_t previous = ::umask(006);
    acceptor->open(endpoint_t(path("s")));
    ::umask(previous);
    tn::service::set_socket_group(path("s"), group);

    struct stat status {};
    ASSERT_EQ(::stat(path("s").c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // would fail the test too.
    EXPECT_EQ(status.st_mode & 07777, 0771u);
    EXPECT_EQ(status.st_gid, gid);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(run_command("stat -c '%a %G' " + path("s")), "771 " + group + "\n");
}

// Only on files of the test's own folder: a lookup that went wrong must not reach a host file.
TEST(socket_group, unknown_groups_and_failed_changes_are_reported) {
    const temp_dir_t dir;
    const std::string own = dir.write("own", "");
    for (const std::string name : {"", "tarnd-no-such-group"}) {
        try {
            tn::service::set_socket_group(own, name);
            ADD_FAILURE() << "group '" << name << "' was found";
        } catch (const boost::system::system_error& e) {
            ADD_FAILURE() << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot get gid for group " + name + ": No such group");
        }
    }
    const std::string missing = (dir.path() / "missing").string();
    try {
        // The process's own group surely passes the lookup step, which leaves the missing file as
        // the reason for the failure.
        tn::service::set_socket_group(missing, ::getgrgid(::getegid())->gr_name);
        ADD_FAILURE() << "changed a missing file";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(e.code() == boost::system::errc::no_such_file_or_directory) << e.code();
        EXPECT_EQ(std::string(e.what()).rfind("Cannot change ownership of " + missing + ": ", 0), 0u) << e.what();
    }
}

}  // namespace
