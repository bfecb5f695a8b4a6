/*
 * Runs the exchange of SSH identification lines over a scripted socket. exchange starts one
 * version_exchange_t, feeds it the given pieces with a loop run after each, then ends the input
 * and returns what the handler reported. The tests differ in role and input and compare the error
 * and the two lines.
 */
#include "support/scripted_socket.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/transport/version_exchange.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace {

using vl::ssh::transport::version_exchange_t;

struct outcome_t {
    boost::system::error_code error;
    std::string own;
    std::string peer;
};

// Runs one exchange in the given role over a script that delivers `reads` one by one.
outcome_t exchange(bool is_server, const std::vector<std::string>& reads, std::string* written = nullptr) {
    boost::asio::io_context io;
    auto script = std::make_shared<socket_script_t>(io);
    auto buffered =
        std::make_shared<vl::ssh::io::buffered_io_t>(io, std::make_unique<scripted_socket_t>(script), 65536);
    std::optional<outcome_t> outcome;
    // Counted so that the end of input, which follows even a finished exchange, is shown not to
    // cause a second report.
    int calls = 0;
    version_exchange_t exchange;
    const vl::ssh::role_t role = is_server ? vl::ssh::role_t::server : vl::ssh::role_t::client;
    exchange.start(buffered, role, [&](const boost::system::error_code& error, std::string own, std::string peer) {
        ++calls;
        outcome = outcome_t{error, std::move(own), std::move(peer)};
    });
    // Gives up the test's own reference, so the exchange has to keep the stream alive while it
    // runs.
    buffered.reset();
    for (const auto& piece : reads) {
        script->feed(piece);
        io.restart();
        io.poll();
    }
    // Ends an exchange that is still waiting for a full line; otherwise its handler would never be
    // called.
    script->fail_reads(boost::asio::error::eof);
    io.restart();
    io.poll();
    EXPECT_EQ(calls, 1);
    if (written) {
        *written = script->written;
    }
    return outcome.value_or(outcome_t{});
}

TEST(version_exchange, sends_its_line_at_once_and_reports_both_lines) {
    std::string written;
    auto result = exchange(false, {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"}, &written);
    EXPECT_EQ(written, "SSH-2.0-KORB_11.0\r\n");
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.own, "SSH-2.0-KORB_11.0");
    EXPECT_EQ(result.peer, "SSH-2.0-OpenSSH_9.2p1 Debian-2");
}

TEST(version_exchange, identification_lines) {
    const auto protocol_error = make_error_code(vl::ssh::error_t::protocol_error);
    struct row_t {
        // Accepted are versions 2.0 and 1.99, a bare line feed, and spaces or nothing after the
        // second hyphen. Refused are a further hyphen, an empty or older version and an overlong
        // line. Even for a client, a bad line starting with "SSH-" is an error and is not skipped
        // as a banner.
        std::string line;
        bool accepted;
        std::string peer;
    } rows[] = {
        {"SSH-1.99-other\r\n", true, "SSH-1.99-other"},
        {"SSH-2.0-soft ware\r\n", true, "SSH-2.0-soft ware"},
        {"SSH-2.0-\r\n", true, "SSH-2.0-"},
        {"SSH-2.0-x\n", true, "SSH-2.0-x"},
        {"SSH-2.0-a-b\r\n", false, ""},
        {"SSH--2.0-x\r\n", false, ""},
        {"SSH-1.5-old\r\n", false, ""},
        {"SSH-\r\n", false, ""},
        {"SSH-2.0-" + std::string(300, 'x') + "\r\n", false, ""},
    };
    for (const auto& row : rows) {
        auto result = exchange(false, {row.line}, nullptr);
        EXPECT_EQ(!result.error, row.accepted) << row.line;
        if (row.accepted) {
            EXPECT_EQ(result.peer, row.peer);
        } else {
            EXPECT_EQ(result.error, protocol_error) << row.line;
            EXPECT_TRUE(result.peer.empty());
        }
    }
}

TEST(version_exchange, client_skips_banner_lines_and_server_does_not) {
    // The second banner line is split between two reads, so lines must be put together across
    // reads.
    const std::vector<std::string> reads = {"Welcome\r\nto the ", "host\r\n", "SSH-2.0-peer\r\n"};
    auto client = exchange(false, reads);
    EXPECT_FALSE(client.error);
    EXPECT_EQ(client.peer, "SSH-2.0-peer");
    auto server = exchange(true, reads);
    EXPECT_EQ(server.error, make_error_code(vl::ssh::error_t::protocol_error));
}

TEST(version_exchange, peer_closing_early_reports_the_socket_error) {
    // No line end arrives, so the unfinished line is not judged and the socket's own error is
    // passed on.
    auto result = exchange(true, {"SSH-2.0"});
    EXPECT_EQ(result.error, boost::asio::error::eof);
}

}  // namespace
