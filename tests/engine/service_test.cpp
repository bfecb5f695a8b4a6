// The engine channel service over its real neighbours: BrannD played by the test over a socket
// pair, the node's services, and plain TCP listeners standing for uplink nodes: a provider that
// is installed connects to its listener at once, because the service listens to the uplink's
// engine information, and the uplink asks for no other channel after the listener hung up.
#include "application.pb.h"
#include "brannd_tarnd_ipc.pb.h"
#include "config_mode.pb.h"
#include "orlagent_appinfo.pb.h"
#include "se_appinfo.pb.h"
#include "support/brannd_peer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tarnd_appinfo.pb.h"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/service/discovery.hpp"
#include "tn/service/dns_config.hpp"
#include "tn/service/dns_service_resolver.hpp"
#include "tn/service/engine.hpp"
#include "tn/service/link_store.hpp"
#include "tn/service/managed_mode.hpp"
#include "tn/service/node_acceptor.hpp"
#include "tn/service/node_connector.hpp"
#include "tn/service/node_network.hpp"
#include "tn/service/pki.hpp"
#include "tn/service/se.hpp"
#include "tn/service/stat_hub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/signal.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using to_brannd_t = vl::TarnD2BranndMessage;

// Accepts TCP connections on a loopback port and closes each at once.
class closing_listener_t {
public:
    // Port 0 lets the kernel choose a free port, which port() then reads back from the acceptor.
    // The first accept is armed here, but connections are taken only while the test runs io.
    explicit closing_listener_t(boost::asio::io_context& io)
        : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // A running total that nothing resets, so tests compare it with the sum over all steps so far.
    int connections = 0;

private:
    void accept() {
        // The handler holds a bare this. When the acceptor is destroyed, the pending accept ends
        // with an error, and the early return then keeps the handler away from the members. Each
        // success arms the next accept; without that a second connection would go uncounted.
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) {
                return;
            }
            ++connections;
            socket.close();
            accept();
        });
    }
    tcp::acceptor acceptor_;
};

// The managed-mode input as the test drives it.
struct managed_mode_input_t {
    boost::signals2::signal<void(bool)> value;
    // Counts the calls of the source itself, not the values delivered, so a test can tell one
    // lasting subscription from repeated ones.
    int subscriptions = 0;
    std::optional<bool> at_subscription;  // delivered inside the subscribing call

    // The returned source refers to this object, so the input must outlive whoever holds the
    // source. In the fixture it is declared before the service and so is destroyed after it.
    tn::service::managed_mode_source_t source() {
        return [this](tn::service::managed_mode_slot_t slot) {
            ++subscriptions;
            auto connection = value.connect(slot);
            if (at_subscription) {
                // The slot is called directly rather than through the signal, so only the new
                // subscriber gets this value. It arrives before the subscriber has its connection
                // in hand.
                slot(*at_subscription);
            }
            return connection;
        };
    }
};

vl::AppInfo engine_record(const std::string& version) {
    vl::AppInfo record;
    record.set_app(vl::APP_SCAN_ENGINE);
    record.set_pid(10);
    auto& engine = *record.MutableExtension(vl::se_info);
    engine.set_core_engine_version(version);
    engine.set_core_fingerprint("\x01\x02");
    return record;
}

// Without a station id the station submessage stays unset, which differs from a station with an
// empty id. The mode is a plain int so that a case can pass a number such as 7, for which
// managed_mode_of gives no answer.
vl::AppInfo agent_record(std::optional<std::string> station_id, int config_mode = vl::CONFIG_MODE_SPECIFIED) {
    vl::AppInfo record;
    record.set_app(vl::APP_ORLAGENT);
    record.set_pid(11);
    auto& agent = *record.MutableExtension(vl::orlagent_info);
    agent.set_config_mode(config_mode);
    if (station_id) {
        agent.mutable_station()->set_id(*station_id);
    }
    return record;
}

// Members are built in declaration order and take references to earlier ones, so the order
// matters. The service comes last and goes first, while the network, the tie and the managed-mode
// input still exist.
class engine_service_test : public ::testing::Test {
protected:
    // This body runs after all members are built, the service included. The temporary directory
    // therefore reaches the services with the first reload, not at their construction.
    engine_service_test() { config.set_temp_dir((dir.path() / "tmp").string()); }

    boost::asio::io_context io;
    log_capture_t log;
    temp_dir_t dir;
    brannd_peer_t brannd{io};
    tie_owner_t tie_owner;
    tn::brannd::tie_t tie{&tie_owner, brannd.daemon_stream()};
    vl::TarnDConfig config;
    managed_mode_input_t managed_mode;
    tn::service::pki_t pki{config};
    tn::service::dns_config_t dns_config{config};
    tn::service::dns_service_resolver_t resolver{io, dns_config.dns_config()};
    tn::service::link_store_t links{io};
    tn::service::stat_hub_t stats{io, tie};
    tn::service::node_acceptor_t node_acceptor{io, config, pki, links};
    tn::service::node_connector_t connector{io, pki, links};
    tn::service::discovery_t discovery{io, config, node_acceptor};
    tn::service::se_t se{io, config, tie};
    tn::service::node_network_t network{io,        links, connector, resolver.resolver(), dns_config.dns_config(),
                                        discovery, pki};
    // Held by pointer so that a test can destroy the service while the tie and the peer live on to
    // show what it sent.
    std::unique_ptr<tn::service::engine_t> service =
        std::make_unique<tn::service::engine_t>(network, config, se.engine(), stats, managed_mode.source(), tie);

    tn::channel::engine::info_provider_t& provider() { return *service; }

    // The node's RSA key, made anew at every call.
    void make_rsa_key() {
        // The path is the same at every call, so a second call changes the file's content but not
        // the configuration. A reload notices the new key only by reading the file again.
        const std::string path = (dir.path() / "rsa.pem").string();
        // A failed ASSERT leaves only this helper: the failure is recorded, the key path is not
        // set, and the calling test goes on.
        ASSERT_EQ(std::system(("openssl genrsa -out '" + path + "' 2048 2>/dev/null").c_str()), 0);
        config.set_rsa_key_path(path);
    }

    // The keys are read first, so that the service already finds the new ones when it decides
    // whether its provider must be replaced.
    void reload() {
        pki.reload();
        service->reload();
    }

    // The supervisor's messages of one tag received so far.
    std::vector<to_brannd_t> received(to_brannd_t::MessageTag tag) {
        brannd.poll();
        std::vector<to_brannd_t> messages;
        // The peer's payloads are not emptied here, so each call returns the earlier messages
        // again and callers compare running totals.
        for (const auto& payload : brannd.payloads) {
            to_brannd_t message;
            EXPECT_TRUE(message.ParseFromString(payload));
            if (message.tag() == tag) {
                messages.push_back(message);
            }
        }
        return messages;
    }

    void publish(const std::vector<vl::AppInfo>& records) {
        vl::Brannd2TarnDMessage message;
        message.set_tag(vl::Brannd2TarnDMessage::APPINFO_NOTIFICATION);
        for (const auto& record : records) {
            *message.add_appinfo() = record;
        }
        brannd.send(message);
        // A fixed wait, because some callers expect that nothing happens, and there is no event to
        // wait for in that case.
        brannd.run_for(30ms);
    }

    std::vector<std::string> notices() {
        std::vector<std::string> texts;
        // The prefix is 16 characters long, so "ENGINE channel: enabled" comes back as "enabled".
        for (const auto& text : log.texts(tn::util::log_level_t::notice)) {
            if (text.starts_with("ENGINE channel: ")) {
                texts.push_back(text.substr(16));
            }
        }
        // Clears the whole log, not just the notices, so each call yields what came since the last
        // one. Any other check of the log has to be made before it.
        log.clear();
        return texts;
    }
};

std::string socket_uplink_text(unsigned short port) {
    return "socket { address: \"127.0.0.1\" port: " + std::to_string(port) + " }";
}

// One table of reloads applied in order: what each logs, and which uplink listener the new
// provider (if any) connects to.
TEST_F(engine_service_test, reloads) {
    closing_listener_t first(io), second(io);
    make_rsa_key();
    // Logged when the fixture built the service, before any reload. It must be checked here, since
    // the first notices() call clears the log.
    EXPECT_TRUE(log.has("1 ENGINE channel: protocol version 3.2"));
    // The notices are those of one step alone, while the three counts are totals since the start.
    // For example, the second listener goes from 0 to 1 with the changed uplink, to 2 with the new
    // key and to 3 when the channel is switched on again.
    struct step_t {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> notices;
        int first_connections;
        int second_connections;
        std::size_t empty_reports;  // empty own records sent to BrannD so far
    };
    auto set_uplink = [&](unsigned short port) {
        auto& socket = *config.mutable_engine_uplink()->mutable_socket();
        socket.set_address("127.0.0.1");
        socket.set_port(port);
    };
    // clang-format off
    const std::vector<step_t> steps = {
        {"switched on", [&] { config.set_engine_channel(true); set_uplink(first.port()); },
         {"using uplink " + socket_uplink_text(first.port()), "enabled"}, 1, 0, 0},
        {"the same settings again", [] {}, {}, 1, 0, 0},
        {"a new temporary directory only", [&] { config.set_temp_dir((dir.path() / "other").string()); }, {}, 1, 0, 0},
        {"uplink changed", [&] { set_uplink(second.port()); },
         {"using uplink " + socket_uplink_text(second.port())}, 1, 1, 0},
        {"credentials changed: the provider is replaced quietly", [&] { make_rsa_key(); }, {}, 1, 2, 0},
        {"switched off", [&] { config.set_engine_channel(false); }, {"disabled"}, 1, 2, 1},
        {"off again", [] {}, {}, 1, 2, 1},
        {"on again: the uplink is applied anew", [&] { config.set_engine_channel(true); },
         {"using uplink " + socket_uplink_text(second.port()), "enabled"}, 1, 3, 1},
        {"no uplink", [&] { config.mutable_engine_uplink()->Clear(); }, {"using uplink "}, 1, 3, 1},
    };
    // clang-format on
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        reload();
        // Long enough for a new provider to connect, and also for an unwanted extra connection to
        // show up in the counts.
        brannd.run_for(150ms);
        EXPECT_EQ(notices(), step.notices);
        EXPECT_EQ(first.connections, step.first_connections);
        EXPECT_EQ(second.connections, step.second_connections);
        const auto reports = received(to_brannd_t::MY_INFO_NOTIFICATION);
        ASSERT_EQ(reports.size(), step.empty_reports);
        for (const auto& report : reports) {
            // Both checks are needed: an absent info would also have size 0, read through its
            // default instance.
            EXPECT_TRUE(report.has_info());
            EXPECT_EQ(report.info().ByteSizeLong(), 0u);
        }
    }
    EXPECT_TRUE(tie_owner.errors.empty());
}

// A setting that cannot be applied fails the reload; the next good one applies.
TEST_F(engine_service_test, settings_that_fail_the_reload) {
    struct case_t {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<case_t> cases = {
        {"an uplink that cannot be built",
         [&] { config.mutable_engine_uplink()->mutable_socket()->set_address("not an address"); }},
        {"an adaptor path over 103 bytes", [&] { config.set_scan_engine_adaptor_path("/" + std::string(103, 'p')); }},
    };
    config.set_engine_channel(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole configuration is saved before it is spoilt, since a case may also create
        // submessages that were not there. Putting it back gives the next case a working start.
        vl::TarnDConfig good = config;
        c.spoil();
        EXPECT_ANY_THROW(reload());
        config = good;
        // Shows that the failed reload left the service able to take settings again, and that the
        // spoilt setting alone caused the exception.
        EXPECT_NO_THROW(reload());
    }
}

TEST_F(engine_service_test, destruction_reports_nothing) {
    config.set_engine_channel(true);
    reload();
    // Switching off would send an empty record and log "disabled"; destruction must do neither.
    // The peer is run afterwards so that a message, if one was sent, would arrive.
    service.reset();
    brannd.run_for(30ms);
    EXPECT_TRUE(received(to_brannd_t::MY_INFO_NOTIFICATION).empty());
    // No uplink notice is expected either, because the uplink was empty from the start and did not
    // change.
    EXPECT_EQ(notices(), std::vector<std::string>{"enabled"});
}

// What downstream subscribers receive as the engine's record, the agent's station id and the
// managed mode come and change. Each row acts, then names what every subscriber got since.
TEST_F(engine_service_test, engine_information_and_station_id_for_downstream_nodes) {
    std::vector<std::string> got;
    // Declared after got, so the slots are disconnected before the vector they write to is
    // destroyed.
    std::list<boost::signals2::scoped_connection> connections;
    auto subscribe_station = [&](const std::string& name) {
        // The name is copied into the slot, which outlives this call; got is shared by reference,
        // so its entries show the order in which subscribers were served.
        connections.emplace_back(provider().subscribe_station_id(
            [&got, name](const std::string& id) { got.push_back(name + " id '" + id + "'"); }));
    };
    auto subscribe_engine = [&](const std::string& name) {
        connections.emplace_back(provider().subscribe_se_info([&got, name](const vl::SEAppInfo& info) {
            got.push_back(name + " engine " + info.core_engine_version());
        }));
    };
    // Rows build on the state left by earlier ones and cannot be reordered. For example, "C" is
    // published while the mode is not managed and brings only empty ids, yet it is the id sent
    // once the mode is managed again.
    struct row_t {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> got;
    };
    // clang-format off
    const std::vector<row_t> rows = {
        {"a station subscriber before anything is known gets nothing", [&] { subscribe_station("s1"); }, {}},
        {"the agent's id while the mode is unknown is kept, not sent", [&] { publish({agent_record("A")}); }, {}},
        {"the mode becomes managed: the kept id goes out", [&] { managed_mode.value(true); }, {"s1 id 'A'"}},
        {"the same mode again", [&] { managed_mode.value(true); }, {}},
        {"the same id again", [&] { publish({agent_record("A")}); }, {}},
        {"another id", [&] { publish({agent_record("B")}); }, {"s1 id 'B'"}},
        {"a later subscriber gets the id at once", [&] { subscribe_station("s2"); }, {"s2 id 'B'"}},
        {"not managed: an empty id to everyone", [&] { managed_mode.value(false); }, {"s1 id ''", "s2 id ''"}},
        {"a subscriber outside managed mode gets the empty id at once", [&] { subscribe_station("s3"); },
         {"s3 id ''"}},
        {"the agent's id outside managed mode stays empty", [&] { publish({agent_record("C")}); },
         {"s1 id ''", "s2 id ''", "s3 id ''"}},
        {"managed again: the id the agent gave last", [&] { managed_mode.value(true); },
         {"s1 id 'C'", "s2 id 'C'", "s3 id 'C'"}},
        {"the agent without a station: an empty id is not sent", [&] { publish({agent_record(std::nullopt)}); }, {}},
        {"managed to not managed and back, no id", [&] { managed_mode.value(false); managed_mode.value(true); },
         {"s1 id ''", "s2 id ''", "s3 id ''"}},
        {"an engine subscriber before any engine record", [&] { subscribe_engine("e1"); }, {}},
        {"the engine's record", [&] { publish({engine_record("7.0.1")}); }, {"e1 engine 7.0.1"}},
        {"the same record again is passed on again", [&] { publish({engine_record("7.0.1")}); }, {"e1 engine 7.0.1"}},
        {"a later engine subscriber gets the record at once", [&] { subscribe_engine("e2"); }, {"e2 engine 7.0.1"}},
        {"records of other applications and without their extension are ignored",
         [&] {
             vl::AppInfo bare_engine, bare_agent, other;
             bare_engine.set_app(vl::APP_SCAN_ENGINE);
             bare_engine.set_pid(1);
             bare_agent.set_app(vl::APP_ORLAGENT);
             bare_agent.set_pid(1);
             // Carries a full engine extension under another application, so passing it on by its
             // extension alone would show up as "engine 9.9".
             other = engine_record("9.9");
             other.set_app(vl::APP_NET_CHECK);
             publish({bare_engine, bare_agent, other});
         },
         {}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before the row acts, not after, because a new subscriber may be answered inside
        // the subscribing call.
        got.clear();
        row.act();
        EXPECT_EQ(got, row.got);
    }
    // Three station and two engine subscribers share a single subscription to the supervisor's
    // records, and likewise one to the managed mode.
    EXPECT_EQ(received(to_brannd_t::SUBSCRIBE_TO_APPINFO).size(), 1u);
    EXPECT_EQ(managed_mode.subscriptions, 1);
    EXPECT_TRUE(tie_owner.errors.empty());
}

TEST_F(engine_service_test, a_mode_known_at_subscription_reaches_the_first_subscriber) {
    // Setting this after the service was built still works, because the service asks the source
    // only when the first station subscriber comes. The optional holds false here, which is not
    // the same as being empty.
    managed_mode.at_subscription = false;
    std::vector<std::string> got;
    boost::signals2::scoped_connection connection =
        provider().subscribe_station_id([&](const std::string& id) { got.push_back("'" + id + "'"); });
    // Exactly one empty id: the value delivered during the subscription must not reach the
    // subscriber a second time as its immediate answer.
    EXPECT_EQ(got, std::vector<std::string>{"''"});
    publish({agent_record("A", vl::CONFIG_MODE_FALLBACK)});
    EXPECT_EQ(got, (std::vector<std::string>{"''", "''"}));
}

// The subscriptions outlive switching the channel off, and so does what they learnt.
TEST_F(engine_service_test, subscriptions_and_records_survive_switching_off) {
    config.set_engine_channel(true);
    reload();
    managed_mode.at_subscription = true;
    std::vector<std::string> got;
    boost::signals2::scoped_connection first =
        provider().subscribe_station_id([&](const std::string& id) { got.push_back(id); });
    publish({agent_record("A")});
    config.set_engine_channel(false);
    reload();
    config.set_engine_channel(true);
    reload();
    // No record is published after the channel is back on, so "later A" can only come from the id
    // kept across the switch.
    boost::signals2::scoped_connection second =
        provider().subscribe_station_id([&](const std::string& id) { got.push_back("later " + id); });
    // The first subscriber has "A" just once: switching off and on neither withdraws the id nor
    // sends it again.
    EXPECT_EQ(got, (std::vector<std::string>{"A", "later A"}));
    EXPECT_EQ(managed_mode.subscriptions, 1);
}

// The agent's record as the mode's source.
TEST(managed_mode, agent_records) {
    struct case_t {
        const char* name;
        vl::AppInfo record;
        // Empty means that the record says nothing about the mode, which is distinct from false, a
        // definite "not managed".
        std::optional<bool> managed;
    };
    vl::AppInfo no_extension;
    no_extension.set_app(vl::APP_ORLAGENT);
    no_extension.set_pid(1);
    // Keeps the agent's extension but names another application, so the application field has to
    // be checked as well.
    vl::AppInfo other_application = agent_record("A");
    other_application.set_app(vl::APP_SCAN_ENGINE);
    const std::vector<case_t> cases = {
        {"specified configuration", agent_record("A", vl::CONFIG_MODE_SPECIFIED), true},
        {"fallback configuration", agent_record("A", vl::CONFIG_MODE_FALLBACK), false},
        {"without a station", agent_record(std::nullopt, vl::CONFIG_MODE_SPECIFIED), true},
        {"a mode this daemon does not know", agent_record("A", 7), std::nullopt},
        {"a record without the agent's extension", no_extension, std::nullopt},
        {"another application's record", other_application, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tn::service::managed_mode_of(c.record), c.managed) << c.name;
    }
}

TEST(managed_mode, from_the_supervisors_records) {
    boost::asio::io_context io;
    brannd_peer_t brannd(io);
    tie_owner_t owner;
    tn::brannd::tie_t tie(&owner, brannd.daemon_stream());
    const auto source = tn::service::agent_managed_mode(tie);

    // No record of the agent kept: not managed, at once; the agent's later record decides.
    std::vector<bool> first;
    // io has not run yet, so the value checked next can only have been delivered inside the
    // subscribing call.
    boost::signals2::scoped_connection first_connection = source([&](bool managed) { first.push_back(managed); });
    EXPECT_EQ(first, std::vector<bool>{false});
    vl::Brannd2TarnDMessage message;
    message.set_tag(vl::Brannd2TarnDMessage::APPINFO_NOTIFICATION);
    *message.add_appinfo() = agent_record("A", vl::CONFIG_MODE_SPECIFIED);
    *message.add_appinfo() = engine_record("7.0.1");
    brannd.send(message);
    // Waits for the second value, which the agent's record brings. The engine's record in the same
    // notification must add none, or the comparison below would find a third.
    brannd.run_until([&] { return first.size() == 2; });
    EXPECT_EQ(first, (std::vector<bool>{false, true}));

    // A kept record of the agent answers a later subscriber, without a false first.
    std::vector<bool> second;
    boost::signals2::scoped_connection second_connection = source([&](bool managed) { second.push_back(managed); });
    EXPECT_EQ(second, std::vector<bool>{true});
}

}  // namespace
