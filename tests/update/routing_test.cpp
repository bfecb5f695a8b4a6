#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using namespace tn::channel::update;
using update_test::client_peer_t;
using update_test::manual_provider_t;
using update_test::uplink_peer_t;

// One step of a scenario. `who` is a client ('A', 'B', 'C'), the uplink node ('U'), or a set
// ('L' local, 'R' remote) for "ask".
//   say     the client sends a ToServer, the uplink node a FromServer (text form)
//   hear    the next message it received is this one ("*" at the end: starts with this)
//   quiet   it received nothing more
//   close   it goes away
//   link    the uplink's pending channel request gets the uplink node's stream
//   ask     the uplink's way into a set: get_file_chunks "<file> <chunk>,<chunk>..."
//   events  what happened since the last "events": the sets' signals and the answers to "ask"
struct step_t {
    char who;
    const char* action;
    std::string text;
};

struct scenario_t {
    const char* name;
    const char* sets;  // the sets of clients A, B, C: 'L' or 'R'
    bool uplink;       // whether the uplink has a provider
    std::vector<step_t> steps;
};

std::string error_text(const std::exception_ptr& error) { return tn::util::exception_message(error); }

// Two sets and an uplink wired as the update service wires them, three clients and, when the
// scenario has an uplink, the uplink node.
class routing_fixture_t {
public:
    explicit routing_fixture_t(const scenario_t& scenario) : uplink_(io_) {
        local_.init(local_, remote_, uplink_);
        remote_.init(local_, remote_, uplink_);
        uplink_.init(local_, remote_);
        for (const auto& [set, letter] : {std::pair{&local_, 'L'}, std::pair{&remote_, 'R'}}) {
            set->zones_changed.connect([this, letter] { events_.push_back(std::string(1, letter) + " changed"); });
        }
        for (int i = 0; i < 3; ++i) {
            const char name = static_cast<char>('A' + i);
            auto& peer = clients_.emplace(name, std::make_unique<client_peer_t>(io_)).first->second;
            set_of(scenario.sets[i]).add_client(peer->take_stream(), std::string("client ") + name);
        }
        if (scenario.uplink) {
            uplink_.set_provider(std::make_unique<manual_provider_t>(provider_));
        }
    }

    void run(const scenario_t& scenario) {
        int index = 0;
        for (const step_t& step : scenario.steps) {
            SCOPED_TRACE(std::string(scenario.name) + ", step " + std::to_string(index++) + ": " + step.who + " " +
                         step.action + " " + step.text);
            perform(step);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

private:
    clients_t& set_of(char letter) { return letter == 'L' ? local_ : remote_; }

    void settle() { run_for(io_, std::chrono::milliseconds(40)); }

    template <typename Peer>
    void hear(Peer& peer, const std::string& expected) {
        ASSERT_TRUE(run_until(
            io_, [&] { return !peer.received.empty(); }, std::chrono::seconds(60)))
            << "nothing received";
        const std::string line = update_test::one_line(peer.received.front());
        peer.received.pop_front();
        if (expected.ends_with('*')) {
            EXPECT_TRUE(line.starts_with(expected.substr(0, expected.size() - 1))) << line;
        } else {
            EXPECT_EQ(line, expected);
        }
    }

    template <typename Peer>
    void quiet(Peer& peer) {
        settle();
        EXPECT_EQ(peer.take(), std::vector<std::string>{});
    }

    void perform(const step_t& step) {
        const std::string action = step.action;
        if (action == "link") {
            ASSERT_TRUE(run_until(io_, [&] { return !provider_->requests.empty(); }));
            auto request = std::move(provider_->requests.front());
            provider_->requests.erase(provider_->requests.begin());
            request(nullptr, uplink_node_.take_stream());
            settle();
        } else if (action == "ask") {
            std::istringstream words(step.text);
            std::string file_id, list;
            words >> file_id >> list;
            std::vector<std::uint32_t> chunks;
            std::istringstream numbers(list);
            for (std::string number; std::getline(numbers, number, ',');) {
                chunks.push_back(static_cast<std::uint32_t>(std::stoul(number)));
            }
            set_of(step.who).get_file_chunks(file_id, chunks,
                                             [this](std::uint32_t chunk, std::exception_ptr error, std::string data) {
                                                 events_.push_back("chunk " + std::to_string(chunk) + " " +
                                                                   (error ? "error " + error_text(error) : data));
                                             });
            settle();
        } else if (action == "events") {
            settle();
            std::string seen;
            for (const std::string& event : events_) {
                seen += (seen.empty() ? "" : "; ") + event;
            }
            events_.clear();
            EXPECT_EQ(seen, step.text);
        } else if (step.who == 'U') {
            if (action == "say") {
                uplink_node_.send_text<FromServer>(step.text);
                settle();
            } else if (action == "hear") {
                hear(uplink_node_, step.text);
            } else if (action == "quiet") {
                quiet(uplink_node_);
            } else if (action == "close") {
                uplink_node_.close();
                settle();
            } else {
                FAIL() << "unknown action";
            }
        } else {
            client_peer_t& peer = *clients_.at(step.who);
            if (action == "say") {
                peer.send_text<ToServer>(step.text);
                settle();
            } else if (action == "hear") {
                hear(peer, step.text);
            } else if (action == "quiet") {
                quiet(peer);
            } else if (action == "close") {
                peer.close();
                settle();
            } else {
                FAIL() << "unknown action";
            }
        }
    }

    boost::asio::io_context io_;
    // The sets' out-counts, as events.
    clients_t::counters_t counted_out(char letter) {
        return {{}, [this, letter] { events_.push_back(std::string(1, letter) + " removed"); }};
    }

    clients_t local_{io_, counted_out('L')};
    clients_t remote_{io_, counted_out('R')};
    uplink_t uplink_;
    std::shared_ptr<manual_provider_t::state_t> provider_ = std::make_shared<manual_provider_t::state_t>();
    std::map<char, std::unique_ptr<client_peer_t>> clients_;
    uplink_peer_t uplink_node_{io_};
    std::vector<std::string> events_;
};

// Messages of the clients, in text form.
std::string zones(const std::string& list) { return "tag: MY_ZONES_NOTIFICATION " + list; }
const std::string index_z = "tag: GET_ZONE_INDEX_REQUEST zone_id: 'Z'";
std::string chunks_of(const std::string& file, const std::string& numbers) {
    std::string text = "tag: GET_FILE_CHUNK_REQUEST file_id: '" + file + "'";
    std::istringstream list(numbers);
    for (std::string number; std::getline(list, number, ',');) {
        text += " chunks: " + number;
    }
    return text;
}
std::string chunk(const std::string& file, int number, const std::string& data) {
    return "tag: GET_FILE_CHUNK_RESPONSE file_id: '" + file + "' chunk: " + std::to_string(number) + " data: '" + data +
           "'";
}

// What they hear, as printed.
std::string update_of(const std::string& zones_text) { return "tag: ZONE_UPDATE_NOTIFICATION " + zones_text; }
std::string index_answer(int revision, const std::string& file) {
    return "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"Z\" revision: " + std::to_string(revision) +
           " index_file { id: \"" + file + "\" size: 1 }";
}
const std::string no_zone_in_cloud = "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"Z\" error { code: 83 }";
std::string chunk_request(const std::string& file, const std::string& numbers) {
    std::string text = "tag: GET_FILE_CHUNK_REQUEST";
    std::istringstream list(numbers);
    for (std::string number; std::getline(list, number, ',');) {
        text += " chunks: " + number;
    }
    return text + " file_id: \"" + file + "\"";
}
std::string chunk_answer(const std::string& file, int number, const std::string& data) {
    return "tag: GET_FILE_CHUNK_RESPONSE file_id: \"" + file + "\" chunk: " + std::to_string(number) + " data: \"" +
           data + "\"";
}
std::string no_such_entry(const std::string& file, int number) {
    return "tag: GET_FILE_CHUNK_RESPONSE file_id: \"" + file + "\" chunk: " + std::to_string(number) +
           " error { code: 23 what: \"No such file or directory\" }";
}

const char* const z5 = "zones { id: 'Z' timestamp: 5 index_file { id: 'I5' size: 1 } }";
const char* const z7a = "zones { id: 'Z' timestamp: 7 index_file { id: 'I7a' size: 1 } }";
const char* const z7b = "zones { id: 'Z' timestamp: 7 index_file { id: 'I7b' size: 1 } }";
const char* const z9_bare = "zones { id: 'Z' timestamp: 9 }";
const char* const z12 = "zones { id: 'Z' timestamp: 12 index_file { id: 'I12' size: 1 } }";
const char* const file_f = "files { id: 'F' size: 100 }";

// clang-format off
const std::vector<scenario_t> scenarios = {
    {"the newest registration answers and the others hear of it", "LLL", false, {
        {'A', "say", zones(z5)},
        {'B', "say", zones(z7a)},
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 7 index_file { id: \"I7a\" size: 1 } }")},
        {'C', "say", zones(z7b)},
        // Of equal timestamps the latest comes first; its holders hear of it, C itself does not.
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 7 index_file { id: \"I7b\" size: 1 } }")},
        {'B', "hear", update_of("notifications { id: \"Z\" timestamp: 7 index_file { id: \"I7b\" size: 1 } }")},
        {'C', "quiet", ""},
        {'A', "say", index_z},
        {'A', "hear", index_answer(7, "I7b")},
        // An older version tells nobody.
        {'A', "say", zones("zones { id: 'Z' timestamp: 3 index_file { id: 'I3' size: 1 } }")},
        {'B', "quiet", ""},
        {'C', "quiet", ""},
        // The newest holder asks: the second of the list is not consulted, and with no uplink
        // configured the answer is that the cloud lacks the zone.
        {'C', "say", index_z},
        {'C', "hear", no_zone_in_cloud},
        {'A', "say", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'Y'"},
        {'A', "hear", "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"Y\" error { code: 83 }"},
    }},
    {"a requester is never served by itself", "LLR", false, {
        {'A', "say", zones(file_f)},
        {'A', "say", chunks_of("F", "1,2")},
        {'A', "hear", no_such_entry("F", 1)},
        {'A', "hear", no_such_entry("F", 2)},
        {'C', "say", zones(file_f)},
        {'A', "say", chunks_of("F", "1")},
        {'C', "hear", chunk_request("F", "1")},
        {'A', "quiet", ""},
        {'C', "say", chunk("F", 1, "one")},
        {'A', "hear", chunk_answer("F", 1, "one")},
        // Nobody holds G and the uplink is not linked.
        {'B', "say", chunks_of("G", "0")},
        {'B', "hear", no_such_entry("G", 0)},
    }},
    {"identical waiting chunks are asked for once", "LLL", false, {
        {'A', "say", zones(file_f)},
        {'B', "say", chunks_of("F", "3")},
        {'A', "hear", chunk_request("F", "3")},
        {'C', "say", chunks_of("F", "3,4")},
        {'A', "hear", chunk_request("F", "4")},
        {'A', "say", chunk("F", 3, "three")},
        {'B', "hear", chunk_answer("F", 3, "three")},
        {'C', "hear", chunk_answer("F", 3, "three")},
        {'A', "say", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'F' chunk: 4 error { code: 26 what: 'torn' }"},
        {'C', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"F\" chunk: 4 error { code: 26 what: \"torn\" }"},
        {'B', "quiet", ""},
        // An answer nobody asked for removes the client.
        {'A', "say", chunk("F", 9, "nine")},
        {'L', "events", "L changed; L changed; L removed"},
        {'B', "say", chunks_of("F", "3")},
        {'B', "hear", no_such_entry("F", 3)},
    }},
    {"removal completes the waiters between zones_changed and removed", "RLL", false, {
        {'A', "say", zones(file_f)},
        {'R', "ask", "F 1,2"},
        {'A', "hear", chunk_request("F", "1,2")},
        {'B', "say", chunks_of("F", "2")},
        {'A', "close", ""},
        {'R', "events", "R changed; R changed; chunk 1 error End of file [asio.misc:2]; chunk 2 error End of file [asio.misc:2]; R removed"},
        {'B', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"F\" chunk: 2 error { code: *"},
        {'R', "ask", "F 1"},
        {'R', "events", "chunk 1 error No such file or directory"},
    }},
    {"the uplink hears the union once per change", "LLR", true, {
        {'U', "link", ""},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION"},
        {'A', "say", zones(std::string(z5) + " " + file_f)},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION zones { id: \"Z\" timestamp: 5 index_file { id: \"I5\" size: 1 } } "
                      "files { id: \"F\" size: 100 }"},
        // A zone both sets hold goes with the local newest; a file the local set holds at least
        // as large goes once.
        {'C', "say", zones(std::string(z12) + " " + file_f + " files { id: 'G' size: 5 } zones { id: 'Y' }")},
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 12 index_file { id: \"I12\" size: 1 } }")},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION zones { id: \"Y\" } "
                      "zones { id: \"Z\" timestamp: 5 index_file { id: \"I5\" size: 1 } } "
                      "files { id: \"F\" size: 100 } files { id: \"G\" size: 5 }"},
        {'B', "say", zones(std::string(z5) + " " + file_f)},
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 5 index_file { id: \"I5\" size: 1 } }")},
        {'U', "quiet", ""},
        // The uplink's notification reaches the local holders; the remote holder of a zone that
        // a local client holds does not hear of it.
        {'U', "say", "tag: ZONE_UPDATE_NOTIFICATION notifications { id: 'Z' timestamp: 20 }"},
        {'B', "hear", update_of("notifications { id: \"Z\" timestamp: 20 }")},
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 20 }")},
        {'C', "quiet", ""},
        {'U', "say", "tag: ZONE_UPDATE_NOTIFICATION notifications { id: 'Y' timestamp: 2 }"},
        {'C', "hear", update_of("notifications { id: \"Y\" timestamp: 2 }")},
        // The uplink's chunk requests go to a set holding the file, or are refused per chunk.
        {'U', "say", "tag: GET_FILE_CHUNK_REQUEST file_id: 'G' chunks: 0"},
        {'C', "hear", chunk_request("G", "0")},
        {'C', "say", chunk("G", 0, "gee")},
        {'U', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"G\" chunk: 0 data: \"gee\""},
        {'U', "say", "tag: GET_FILE_CHUNK_REQUEST file_id: 'H' chunks: 5 chunks: 6"},
        {'U', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"H\" chunk: 5 error { code: 23 }"},
        {'U', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"H\" chunk: 6 error { code: 23 }"},
        // What no client holds is asked of the uplink, once for identical requests.
        {'A', "say", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'X'"},
        {'B', "say", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'X'"},
        {'U', "hear", "tag: GET_ZONE_INDEX_REQUEST zone_id: \"X\""},
        {'U', "quiet", ""},
        {'U', "say", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'X' revision: 4 index_file { id: 'IX' size: 2 }"},
        {'A', "hear", "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"X\" revision: 4 index_file { id: \"IX\" size: 2 }"},
        {'B', "hear", "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"X\" revision: 4 index_file { id: \"IX\" size: 2 }"},
        {'A', "say", chunks_of("K", "1,2")},
        {'B', "say", chunks_of("K", "2")},
        {'U', "hear", chunk_request("K", "1,2")},
        {'U', "quiet", ""},
        {'U', "say", "tag: GET_FILE_CHUNK_RESPONSE file_id: 'K' chunk: 2 error { code: 23 }"},
        {'A', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"K\" chunk: 2 error { code: 23 what: "
                      "\"No such file or directory\" }"},
        {'B', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"K\" chunk: 2 error { code: 23 what: "
                      "\"No such file or directory\" }"},
        // The channel goes: whatever waits fails, and a new channel starts with the whole union.
        {'U', "close", ""},
        {'A', "hear", "tag: GET_FILE_CHUNK_RESPONSE file_id: \"K\" chunk: 1 error *"},
    }},
    {"an answer nobody waits for drops the uplink channel", "LLL", true, {
        {'A', "say", "tag: GET_ZONE_INDEX_REQUEST zone_id: 'X'"},
        {'U', "link", ""},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION"},
        {'U', "hear", "tag: GET_ZONE_INDEX_REQUEST zone_id: \"X\""},
        {'U', "say", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'W' error { code: 83 }"},
        {'A', "hear", "tag: GET_ZONE_INDEX_RESPONSE zone_id: \"X\" error { code: 83 }"},
        {'B', "say", zones(z5)},
        {'U', "quiet", ""},
    }},
    {"a zone without an index file answers no index request", "LLR", true, {
        {'U', "link", ""},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION"},
        {'A', "say", zones(z9_bare)},
        {'U', "hear", "tag: MY_ZONES_NOTIFICATION zones { id: \"Z\" timestamp: 9 }"},
        {'B', "say", zones(z5)},
        {'U', "quiet", ""},
        {'C', "say", index_z},
        {'C', "hear", index_answer(5, "I5")},
        // The only holder with an index is the requester: the uplink is asked.
        {'B', "say", index_z},
        {'U', "hear", "tag: GET_ZONE_INDEX_REQUEST zone_id: \"Z\""},
        {'U', "say", "tag: GET_ZONE_INDEX_RESPONSE zone_id: 'Z' revision: 11 index_file { id: 'U11' size: 1 }"},
        {'B', "hear", index_answer(11, "U11")},
    }},
    {"a zone passes to the other set only when newer than it holds", "LRR", false, {
        {'A', "say", zones(z12)},
        {'B', "say", zones(z5)},
        {'A', "quiet", ""},
        // Downstream nodes hear of each other's zones only where no local client holds them.
        {'C', "say", zones("zones { id: 'Z' timestamp: 20 }")},
        {'A', "hear", update_of("notifications { id: \"Z\" timestamp: 20 }")},
        {'B', "quiet", ""},
        // A's 12 is older than C's 20: the downstream nodes are not invited to fetch it.
        {'A', "say", zones(z12)},
        {'B', "quiet", ""},
        {'C', "quiet", ""},
    }},
};
// clang-format on

TEST(update_routing, scenarios) {
    for (const scenario_t& scenario : scenarios) {
        routing_fixture_t fixture(scenario);
        fixture.run(scenario);
    }
}

}  // namespace
