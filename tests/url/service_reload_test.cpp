// The URL channel service across a sequence of configurations, with one local client on the
// adaptor keeping a check waiting on the uplink: what each reload logs, when the uplink's
// provider is replaced (the waiting check fails), where the adaptor listens, what switching off
// and on again does to clients, the trace switch, and the client counts given to BrannD.

#include "support/brannd_peer.hpp"
#include "support/framed_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "brannd_tarnd_ipc.pb.h"
#include "tarnd_config.pb.h"
#include "tn/adaptor/urlcheck/client_ipc.hpp"
#include "tn/brannd/tie.hpp"
#include "tn/channel/url/client_ipc.hpp"
#include "tn/channel/url/uplink_ipc.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/stat_hub.hpp"
#include "tn/service/url.hpp"
#include "tn/urlcheck/urlcheck.hpp"
#include "urlcheck_client_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace {

using tn::util::log_level_t;

constexpr int ec_no_url_check = 116;
constexpr int canceled = 125;  // a plain error text ("Canceled") as a vl.ErrorCode

// A node address that takes TCP connections and never says a word: a channel request to it
// stays unanswered for the whole test, so a check sent to the uplink keeps waiting.
class silent_node_t {
public:
    explicit silent_node_t(boost::asio::io_context& io)
        : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
    }

    // The uplink setting in its protobuf text form.
    std::string setting() const {
        return "socket { address: \"127.0.0.1\" port: " + std::to_string(acceptor_.local_endpoint().port()) + " }";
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

// One local URL-check client of the adaptor, with its own framing.
class local_client_t {
public:
    local_client_t(boost::asio::io_context& io, const std::string& path) : peer_(io, path) {}

    void check(std::uint32_t serial) {
        uc::ClientMessage request;
        request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
        request.set_serial(serial);
        request.set_raw_url("http://adult.example/");
        peer_.send(request);
    }

    // The error codes of the answers that came since the last call, in order, once `count` of
    // them have come (at most 5 s); with a count of 0, those that came within 50 ms.
    std::vector<int> answers(std::size_t count) {
        if (count == 0) {
            peer_.run_for(std::chrono::milliseconds(50));
        } else {
            peer_.run_until([&] { return peer_.payloads.size() >= taken_ + count; });
        }
        std::vector<int> errors;
        for (; taken_ < peer_.payloads.size(); ++taken_) {
            uc::ServerMessage answer;
            EXPECT_TRUE(answer.ParseFromString(peer_.payloads[taken_]));
            errors.push_back(answer.url_result().error());
        }
        return errors;
    }

    bool closed() {
        peer_.poll();
        return peer_.end_of_file;
    }

private:
    framed_peer_t peer_;
    std::size_t taken_ = 0;
};

// No connection to a URL checker is ever asked for here: nothing comes over the channel.
struct no_checker_t : tn::urlcheck::urlcheck_t::link_provider_t {
    void get_urlcheck_link(tn::urlcheck::urlcheck_t::link_callback_t) override {
        throw std::logic_error("URL checker asked for");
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

// The daemon's services the URL service is built with, in the daemon's order.
struct url_service_fixture : ::testing::Test {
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
    no_checker_t no_checker;
    tn::urlcheck::urlcheck_t checker{io, no_checker};
    tn::service::node_network_t network{io,        links, connector, resolver.resolver(), dns_config.dns_config(),
                                        discovery, pki};
    tn::service::url_t service{network, config, checker, stats};

    // Reloads what the URL service depends on, then the service; returns the notice lines of
    // the URL channel and of its adaptor that the reload logged.
    std::vector<std::string> reload() {
        const std::size_t before = log.lines().size();
        pki.reload();
        connector.reload();
        service.reload();
        const std::string prefix = std::to_string(static_cast<int>(log_level_t::notice)) + " ";
        std::vector<std::string> notices;
        for (std::size_t i = before; i < log.lines().size(); ++i) {
            const std::string& line = log.lines()[i];
            if (line.starts_with(prefix + "URL channel: ") || line.starts_with(prefix + "UrlCheck adaptor: ")) {
                notices.push_back(line.substr(prefix.size()));
            }
        }
        return notices;
    }

    std::string path(const char* name) const { return name[0] ? (dir.path() / name).string() : std::string(); }
};

TEST_F(url_service_fixture, reload_sequence) {
    silent_node_t first(io);
    silent_node_t second(io);
    const std::string key = write_rsa_key(dir, "node.pem");
    config.set_trusted_group(own_group());
    stats.reload();

    enum uplink_choice_t { no_uplink, first_node, second_node };
    // Each row is the whole configuration of one reload; the rows run in order on one service.
    // After each reload the local client, while connected, sends one more check: it waits on the
    // uplink, or is answered with 116 when there is no uplink. `replaced`: the reload gave the
    // uplink a new provider, so every check waiting on it failed with "Canceled".
    struct row_t {
        const char* what;
        bool on;
        const char* socket;  // a name in the test's folder, "" for none
        uplink_choice_t uplink;
        bool trace;
        bool key;  // the node's RSA key configured
        std::vector<std::string> notices;
        bool replaced;
        bool client_connected;
    };
    const std::string using_first = "URL channel: using uplink " + first.setting();
    const std::string using_second = "URL channel: using uplink " + second.setting();
    const auto accepting = [&](const char* name) {
        return "UrlCheck adaptor: accepting local clients at " + path(name);
    };
    const std::string enabled = "URL channel: enabled";
    const row_t rows[] = {
        {"off from the start", false, "a.sock", first_node, false, false, {}, false, false},
        {"on", true, "a.sock", first_node, false, false, {using_first, accepting("a.sock"), enabled}, false, true},
        {"the same again", true, "a.sock", first_node, false, false, {}, false, true},
        {"trace on", true, "a.sock", first_node, true, false, {}, false, true},
        {"another uplink", true, "a.sock", second_node, true, false, {using_second}, true, true},
        {"new credentials", true, "a.sock", second_node, true, true, {}, true, true},
        {"the same credentials again", true, "a.sock", second_node, true, true, {}, false, true},
        {"another path", true, "b.sock", second_node, true, true, {accepting("b.sock")}, false, true},
        {"no path", true, "", second_node, true, true, {"UrlCheck adaptor: not accepting local clients"}, false, true},
        {"no uplink", true, "", no_uplink, true, true, {"URL channel: using uplink "}, true, true},
        {"the uplink back", true, "", first_node, true, true, {using_first}, true, true},
        {"off", false, "", first_node, true, true, {"URL channel: disabled"}, false, false},
        {"trace off while off", false, "", first_node, false, true, {}, false, false},
        {"on again", true, "a.sock", first_node, false, true, {using_first, accepting("a.sock"), enabled}, false, true},
    };

    std::unique_ptr<local_client_t> client;
    std::uint32_t serial = 0;
    std::size_t waiting = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        config.set_url_channel(row.on);
        config.set_url_check_adaptor_path(path(row.socket));
        config.clear_url_uplink();
        if (row.uplink != no_uplink) {
            *config.mutable_url_uplink() = (row.uplink == first_node ? first : second).uplink();
        }
        config.set_url_debug_ipc(row.trace);
        config.set_rsa_key_path(row.key ? key : "");

        EXPECT_EQ(reload(), row.notices);
        EXPECT_EQ(tn::channel::url::uplink_ipc_t::debug_ipc, row.trace);
        EXPECT_EQ(tn::channel::url::client_ipc_t::debug_ipc, row.trace);
        if (row.on) {  // no adaptor, so no adaptor clients to trace, while off
            EXPECT_EQ(tn::adaptor::urlcheck::client_ipc_t::debug_ipc, row.trace);
        }
        for (const char* name : {"a.sock", "b.sock"}) {
            EXPECT_EQ(std::filesystem::exists(path(name)), row.on && name == std::string(row.socket)) << name;
        }

        if (!client && row.on && row.socket[0]) {
            client = std::make_unique<local_client_t>(io, path(row.socket));
        }
        if (client) {
            const std::vector<int> expected(row.replaced ? waiting : 0, canceled);
            EXPECT_EQ(client->answers(expected.size()), expected);
            EXPECT_EQ(!client->closed(), row.client_connected);
            waiting -= expected.size();
        }
        if (client && client->closed()) {
            client.reset();
            waiting = 0;
        }
        if (client) {
            const int traced = log.count(log_level_t::debug, "UrlCheck adaptor client 0: --> ");
            client->check(++serial);
            if (row.uplink == no_uplink) {
                EXPECT_EQ(client->answers(1), std::vector<int>{ec_no_url_check});
            } else {
                EXPECT_EQ(client->answers(0), std::vector<int>{});
                ++waiting;
            }
            EXPECT_EQ(log.count(log_level_t::debug, "UrlCheck adaptor client 0: --> ") - traced, row.trace ? 1 : 0);
        }
    }
    // Numbers of adaptor clients begin at 0 in every life of the adaptor.
    EXPECT_EQ(log.count(log_level_t::info, "UrlCheck adaptor client 0: started"), 2) << log.dump();

    // Both clients came in, the first went out when the channel was switched off.
    std::uint64_t in = 0, out = 0;
    brannd.run_until([&] {
        in = out = 0;
        for (const auto& payload : brannd.payloads) {
            vl::TarnD2BranndMessage message;
            if (message.ParseFromString(payload) && message.tag() == vl::TarnD2BranndMessage::MY_STAT_NOTIFICATION) {
                in += message.stat().url().in();
                out += message.stat().url().out();
            }
        }
        return in == 2 && out == 1;
    });
    EXPECT_EQ(owner.errors, std::vector<std::string>{});
}

}  // namespace
