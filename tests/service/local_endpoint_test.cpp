// The local socket of the channel services and the adaptors follows its configured path:
// bound under the group and mode, rebound on a change, left alone on the same path, closed and
// removed on an emptied one, and bound nowhere after a failure.
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "tn/service/local_endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using socket_t = tn::io::local_acceptor_t::socket_t;
using tn::util::log_level_t;

const char* const prefix = "TEST channel: ";

std::string own_group() {
    const group* entry = ::getgrgid(::getegid());
    return entry ? entry->gr_name : "";
}

// Keeps every accepted client, as the services' client sets do.
struct keeping_delegate_t : tn::io::local_acceptor_t::delegate_t {
    void on_accept(socket_t client) override { clients.push_back(std::move(client)); }
    std::vector<socket_t> clients;
};

struct local_endpoint_fixture : ::testing::Test {
    boost::asio::io_context io;
    log_capture_t log;
    temp_dir_t dir;
    keeping_delegate_t delegate;
    std::optional<tn::service::local_endpoint_t> endpoint{std::in_place, delegate, io, prefix};

    std::string path(const char* name) const { return name[0] ? (dir.path() / name).string() : std::string(); }

    // Connects to `path` and waits until the endpoint handed the client over; the client side.
    socket_t connect(const std::string& path) {
        socket_t client(io);
        client.connect(socket_t::endpoint_type(path));
        const std::size_t before = delegate.clients.size();
        EXPECT_TRUE(run_until(io, [&] { return delegate.clients.size() > before; }));
        return client;
    }

    // The notices logged since the last call.
    std::vector<std::string> notices() {
        std::vector<std::string> texts = log.texts(log_level_t::notice);
        log.clear();
        return texts;
    }
};

ino_t inode_of(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// One endpoint through a sequence of paths.
TEST_F(local_endpoint_fixture, follows_the_path) {
    struct step_t {
        const char* what;
        const char* path;
        std::vector<std::string> notices;
        bool rebound;  // a new socket file, where one was before or not
    };
    const std::string a = path("a.sock");
    const std::string b = path("b.sock");
    const step_t steps[] = {
        {"empty at start", "", {}, false},
        {"bind", "a.sock", {std::string(prefix) + "accepting local clients at " + a}, true},
        {"same path", "a.sock", {}, false},
        {"changed path", "b.sock", {std::string(prefix) + "accepting local clients at " + b}, true},
        {"emptied path", "", {std::string(prefix) + "not accepting local clients"}, false},
        {"still empty", "", {}, false},
        {"bound again", "b.sock", {std::string(prefix) + "accepting local clients at " + b}, true},
    };
    std::vector<socket_t> clients;
    std::string previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string wanted = path(step.path);
        const ino_t inode_before = wanted.empty() ? 0 : inode_of(wanted);
        endpoint->follow(wanted, own_group());
        EXPECT_EQ(notices(), step.notices);
        EXPECT_EQ(endpoint->path(), wanted);
        if (!previous.empty() && previous != wanted) {
            EXPECT_FALSE(fs::exists(previous)) << "the old socket file stays";
        }
        previous = wanted;
        if (wanted.empty()) {
            continue;
        }
        struct stat status {};
        ASSERT_EQ(::stat(wanted.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0771u);
        EXPECT_EQ(status.st_gid, ::getegid());
        EXPECT_EQ(status.st_ino != inode_before, step.rebound);
        clients.push_back(connect(wanted));
    }
    // Clients accepted before a rebind or a close stay connected to the delegate.
    ASSERT_EQ(delegate.clients.size(), clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        char byte = static_cast<char>('0' + i);
        boost::asio::write(clients[i], boost::asio::buffer(&byte, 1));
        char received = 0;
        boost::asio::read(delegate.clients[i], boost::asio::buffer(&received, 1));
        EXPECT_EQ(received, byte) << "client " << i;
    }

    endpoint.reset();
    EXPECT_FALSE(fs::exists(path("b.sock")));
    EXPECT_EQ(notices(), std::vector<std::string>{});
}

// A path that cannot be bound fails the call; the endpoint then listens nowhere, neither on
// the old path nor on a socket without its group, and the next call binds again.
TEST_F(local_endpoint_fixture, failure_leaves_nothing_bound) {
    struct case_t {
        const char* what;
        std::string path;
        std::string group;
        std::string error;
    };
    const std::string good = path("good.sock");
    const std::string long_path = (dir.path() / std::string(104 - dir.path().string().size() - 1, 'x')).string();
    ASSERT_EQ(long_path.size(), 104u);
    const case_t cases[] = {
        {"path of 104 bytes", long_path, own_group(), "Cannot bind to " + long_path + ": File name too long"},
        {"missing directory", path("none/a.sock"), own_group(),
         "Cannot bind to " + path("none/a.sock") + ": No such file or directory"},
        {"no such group", path("b.sock"), "no-such-group-tarnd",
         "Cannot get gid for group no-such-group-tarnd: No such group"},
        {"no group at all", path("b.sock"), "", "Cannot get gid for group : No such group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint->follow(good, own_group());
        ASSERT_TRUE(fs::exists(good));
        notices();
        std::string error;
        try {
            endpoint->follow(c.path, c.group);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(endpoint->path(), "");
        EXPECT_FALSE(fs::exists(good));
        EXPECT_FALSE(fs::exists(c.path));
        EXPECT_EQ(notices(), std::vector<std::string>{});

        // The same path again is tried again, not taken for bound.
        EXPECT_ANY_THROW(endpoint->follow(c.path, c.group));
        endpoint->follow(good, own_group());
        connect(good);
    }
}

// A path of 103 bytes, the most a Unix socket address holds, is bound.
TEST_F(local_endpoint_fixture, binds_the_longest_path) {
    const std::string longest = (dir.path() / std::string(103 - dir.path().string().size() - 1, 'y')).string();
    ASSERT_EQ(longest.size(), 103u);
    endpoint->follow(longest, own_group());
    EXPECT_TRUE(fs::exists(longest));
    connect(longest);
}

}  // namespace
