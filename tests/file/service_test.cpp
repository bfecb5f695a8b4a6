// The file channel service across a sequence of configurations: what each reload logs, when
// the uplink gets a new provider (a file waiting on the uplink fails with "Canceled"), where
// the local socket is, the client counts given to BrannD, and the configurations it refuses.

#include "support/brannd_peer.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "brannd_tarnd_ipc.pb.h"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/channel/file/client_ipc.hpp"
#include "tn/netcheck/netcheck.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/file.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace {

using tn::util::log_level_t;

// A node address that takes TCP connections and never says a word: a channel request to it
// stays unanswered, so a file asked of the uplink keeps waiting.
class silent_node_t {
public:
    explicit silent_node_t(boost::asio::io_context& io)
        : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
    }

    vl::Uplink uplink() const {
        vl::Uplink uplink;
        uplink.mutable_socket()->set_address("127.0.0.1");
        uplink.mutable_socket()->set_port(acceptor_.local_endpoint().port());
        return uplink;
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            if (!error) {
                taken_.push_back(std::move(socket));
                accept();
            }
        });
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    std::list<boost::asio::ip::tcp::socket> taken_;
};

// No file is ever judged here: the network-check daemon is never asked for.
struct no_netcheck_t : tn::netcheck::netcheck_t::link_provider_t {
    void get_netcheck_link(tn::netcheck::netcheck_t::link_callback_t) override {
        throw std::logic_error("network-check daemon asked for");
    }
};

std::string own_group() { return ::getgrgid(::getgid())->gr_name; }

std::string write_rsa_key(const temp_dir_t& dir, const char* name) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const std::string path = (dir.path() / name).string();
    FILE* file = std::fopen(path.c_str(), "w");
    const bool written = key && file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (file) {
        std::fclose(file);
    }
    EVP_PKEY_free(key);
    if (!written) {
        throw std::runtime_error("cannot write an RSA key");
    }
    return path;
}

struct file_service_fixture : ::testing::Test {
    boost::asio::io_context io;
    log_capture_t log;
    temp_dir_t dir;
    vl::TarnDConfig config;
    brannd_peer_t brannd{io};
    tie_owner_t owner;
    tn::brannd::tie_t tie{&owner, brannd.daemon_stream()};
    tn::service::pki_t pki{config};
    tn::service::dns_config_t dns_config{config};
    tn::service::dns_service_resolver_t resolver{io, dns_config.dns_config()};
    tn::service::link_store_t links{io};
    tn::service::stat_hub_t stats{io, tie};
    tn::service::node_acceptor_t node_acceptor{io, config, pki, links};
    tn::service::node_connector_t connector{io, pki, links};
    tn::service::discovery_t discovery{io, config, node_acceptor};
    no_netcheck_t no_netcheck;
    tn::netcheck::netcheck_t netcheck{io, 52, no_netcheck};
    tn::service::node_network_t network{io,        links, connector, resolver.resolver(), dns_config.dns_config(),
                                        discovery, pki};
    tn::service::file_t service{network, config, netcheck, stats};

    // Reloads what the file service depends on, then the service; returns the notice lines of
    // the file channel that the reload logged.
    std::vector<std::string> reload() {
        const std::size_t before = log.lines().size();
        pki.reload();
        connector.reload();
        service.reload();
        const std::string prefix = std::to_string(static_cast<int>(log_level_t::notice)) + " FILE channel: ";
        std::vector<std::string> notices;
        for (std::size_t i = before; i < log.lines().size(); ++i) {
            if (log.lines()[i].starts_with(prefix)) {
                notices.push_back(log.lines()[i].substr(prefix.size()));
            }
        }
        return notices;
    }

    std::string path(const char* name) const { return name[0] ? (dir.path() / name).string() : std::string(); }

    void run_for(std::chrono::milliseconds span) {
        io.restart();
        io.run_for(span);
    }
};

TEST_F(file_service_fixture, reload_sequence) {
    silent_node_t first(io);
    silent_node_t second(io);
    const std::string key = write_rsa_key(dir, "node.pem");
    const std::string judged = dir.write("judged", "some content");
    config.set_trusted_group(own_group());
    stats.reload();
    EXPECT_EQ(log.count(log_level_t::info, "FILE channel: protocol version 1.0"), 1);

    enum uplink_choice_t { no_uplink, first_node, second_node };
    // Each row is the whole configuration of one reload; the rows run in order on one service.
    // While the channel is on, one file waits on the uplink's silent node; `replaced`: the reload
    // gave the uplink a new provider, so that file failed with "Canceled" (and a new one waits).
    struct row_t {
        const char* what;
        bool on;
        const char* socket;  // a name in the test's folder, "" for none
        uplink_choice_t uplink;
        bool key;  // the node's RSA key configured
        bool trace;
        std::vector<std::string> notices;
        bool replaced;
    };
    const auto using_uplink = [](const silent_node_t& node) {
        return "using uplink " + node.uplink().ShortDebugString();
    };
    const auto accepting = [&](const char* name) { return "accepting local clients at " + path(name); };
    // clang-format off
    const row_t rows[] = {
        {"off from the start", false, "a.sock", first_node, false, false, {}, false},
        {"on", true, "a.sock", first_node, false, false, {accepting("a.sock"), using_uplink(first), "enabled"}, false},
        {"the same again", true, "a.sock", first_node, false, false, {}, false},
        {"trace on", true, "a.sock", first_node, false, true, {}, false},
        {"new credentials", true, "a.sock", first_node, true, true, {}, true},
        {"the same credentials again", true, "a.sock", first_node, true, true, {}, false},
        {"another uplink", true, "a.sock", second_node, true, true, {using_uplink(second)}, true},
        {"another path", true, "b.sock", second_node, true, true, {accepting("b.sock")}, false},
        {"no uplink", true, "b.sock", no_uplink, true, true, {"using uplink "}, true},
        {"the uplink back", true, "b.sock", first_node, true, true, {using_uplink(first)}, true},
        {"path emptied", true, "", first_node, true, true, {"not accepting local clients"}, false},
        {"off", false, "", first_node, true, true, {"disabled"}, false},
        {"off again", false, "b.sock", first_node, true, false, {}, false},
        {"on again", true, "b.sock", first_node, true, false, {accepting("b.sock"), using_uplink(first), "enabled"},
         false},
    };
    // clang-format on

    std::optional<std::string> outcome;  // of the file waiting on the uplink: none while it waits
    bool waiting = false;
    std::list<framed_peer_t> local_clients;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        config.set_file_channel(row.on);
        config.set_file_channel_socket_path(path(row.socket));
        config.clear_file_uplink();
        if (row.uplink != no_uplink) {
            *config.mutable_file_uplink() = (row.uplink == first_node ? first : second).uplink();
        }
        config.set_rsa_key_path(row.key ? key : "");
        config.set_file_debug_ipc(row.trace);

        EXPECT_EQ(reload(), row.notices);
        EXPECT_EQ(tn::channel::file::client_ipc_t::debug_ipc, row.trace);
        for (const char* name : {"a.sock", "b.sock"}) {
            EXPECT_EQ(std::filesystem::exists(path(name)), row.on && name == std::string(row.socket)) << name;
        }
        EXPECT_EQ(service.remote_scanner() != nullptr, row.on);

        run_for(std::chrono::milliseconds(20));
        if (waiting) {  // switching off drops the file silently
            EXPECT_EQ(outcome.value_or("still waiting"), row.on && row.replaced ? "Canceled" : "still waiting");
        }
        waiting = false;
        outcome.reset();
        if (auto* scanner = service.remote_scanner()) {
            scanner->scan(judged, [&](std::exception_ptr error, const tn::channel::file::verdict_t& verdict) {
                outcome = error ? tn::util::exception_message(error) : tn::channel::file::verdict_text(verdict);
            });
            waiting = row.uplink != no_uplink;
            run_for(std::chrono::milliseconds(20));
            EXPECT_EQ(outcome.has_value(), !waiting);
            if (!waiting) {
                EXPECT_EQ(outcome.value_or(""), "No uplink configured");
            }
        }
        if (row.on && row.socket[0]) {
            local_clients.emplace_back(io, path(row.socket));
            run_for(std::chrono::milliseconds(20));  // accepted before the next reload
        }
    }
    // The local clients of one life of the channel are numbered from 0.
    run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count(log_level_t::info, "FILE channel local client 0: started"), 2) << log.dump();
    EXPECT_EQ(log.count(log_level_t::info, "FILE channel local client 8: started"), 1) << log.dump();

    // Ten clients came in (nine before "off", one after), nine went out when it was switched off.
    std::uint64_t in = 0, out = 0;
    brannd.run_until([&] {
        in = out = 0;
        for (const auto& payload : brannd.payloads) {
            vl::TarnD2BranndMessage message;
            if (message.ParseFromString(payload) && message.tag() == vl::TarnD2BranndMessage::MY_STAT_NOTIFICATION) {
                in += message.stat().file().in();
                out += message.stat().file().out();
            }
        }
        return in == 10 && out == 9;
    });
    EXPECT_EQ(owner.errors, std::vector<std::string>{});
}

TEST_F(file_service_fixture, configurations_that_cannot_be_applied) {
    struct case_t {
        const char* what;
        std::string socket;
        std::string group;
        std::string error;
    };
    const std::string long_path = (dir.path() / std::string(104 - dir.path().string().size() - 1, 'x')).string();
    ASSERT_EQ(long_path.size(), 104u);
    const case_t cases[] = {
        {"path of 104 bytes", long_path, own_group(),
         "Cannot bind to " + long_path + ": File name too long [generic:36]"},
        {"no such group", path("a.sock"), "no-such-group-here",
         "Cannot get gid for group no-such-group-here: No such group"},
        {"no group at all", path("a.sock"), "", "Cannot get gid for group : No such group"},
    };
    config.set_file_channel(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.set_file_channel_socket_path(c.socket);
        config.set_trusted_group(c.group);
        try {
            service.reload();
            ADD_FAILURE() << "applied";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // A path of 103 bytes is bound.
    const std::string longest = long_path.substr(0, 103);
    config.set_file_channel_socket_path(longest);
    config.set_trusted_group(own_group());
    EXPECT_NO_THROW(service.reload());
    EXPECT_TRUE(std::filesystem::exists(longest));
}

}  // namespace
