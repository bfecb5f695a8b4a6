// What one holder of file chunks may be made to keep: the waiters of its chunks, bounded in
// number and in time, at the table and through the client sets and the uplink.
#include "cf/error.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "tn/channel/update/chunk_waiters.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tn::channel::update;
using update_test::client_peer_t;
using update_test::manual_provider_t;
using update_test::uplink_peer_t;

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), from);
    return numbers;
}

std::string outcome(std::uint32_t chunk, const std::exception_ptr& error, const std::string& data) {
    return std::to_string(chunk) + (error ? " error " + std::to_string(cf_error_code_of(error)) : " " + data);
}

// The table alone: room, shared waiters, answers on time, late and unexpected, timeouts and
// failing everything.
TEST(update_chunk_waiters, bounds_waiters_in_number_and_time) {
    boost::asio::io_context io;
    std::vector<std::string> seen;
    const chunk_completion_t record = [&](std::uint32_t chunk, std::exception_ptr error, std::string data) {
        seen.push_back(outcome(chunk, error, data));
    };
    chunk_waiters_t waiters(io, 50ms, 4);

    EXPECT_EQ(waiters.add("f", {1, 2}, record), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(waiters.add("f", {2, 3}, record), std::vector<std::uint32_t>{3});  // 2 is asked already
    EXPECT_EQ(waiters.waiter_count(), 4u);
    EXPECT_FALSE(waiters.has_room(1));
    EXPECT_EQ(waiters.by_file(), (std::map<std::string, std::vector<std::uint32_t>>{{"f", {1, 2, 3}}}));

    EXPECT_EQ(waiters.complete("f", 2, nullptr, "two"), chunk_waiters_t::answer_t::delivered);
    EXPECT_EQ(seen, (std::vector<std::string>{"2 two", "2 two"}));
    EXPECT_TRUE(waiters.has_room(2));
    EXPECT_EQ(waiters.complete("f", 2, nullptr, "again"), chunk_waiters_t::answer_t::unexpected);
    EXPECT_EQ(waiters.complete("g", 1, nullptr, "x"), chunk_waiters_t::answer_t::unexpected);

    // 1 and 3 time out; their answers are late from then on, not unexpected.
    seen.clear();
    ASSERT_TRUE(run_until(
        io, [&] { return seen.size() == 2; }, 5s));
    EXPECT_EQ(seen, (std::vector<std::string>{"1 error " + std::to_string(vl::EC_NETWORK_TIMEDOUT),
                                              "3 error " + std::to_string(vl::EC_NETWORK_TIMEDOUT)}));
    EXPECT_TRUE(waiters.empty());
    EXPECT_EQ(waiters.waiter_count(), 0u);
    EXPECT_EQ(waiters.complete("f", 1, nullptr, "late"), chunk_waiters_t::answer_t::late);
    EXPECT_EQ(waiters.complete("f", 3, nullptr, "late"), chunk_waiters_t::answer_t::late);

    // A chunk asked again after its timeout is answered normally; of two waiters, the first
    // gets a copy and the last the answer's own bytes.
    seen.clear();
    const char* handed = nullptr;
    EXPECT_EQ(waiters.add("f", {1}, record), std::vector<std::uint32_t>{1});
    waiters.add("f", {1}, [&](std::uint32_t chunk, std::exception_ptr error, std::string data) {
        handed = data.data();
        seen.push_back(outcome(chunk, error, data));
    });
    std::string answer(32768, '1');
    const char* const received = answer.data();
    EXPECT_EQ(waiters.complete("f", 1, nullptr, std::move(answer)), chunk_waiters_t::answer_t::delivered);
    EXPECT_EQ(seen, (std::vector<std::string>{"1 " + std::string(32768, '1'), "1 " + std::string(32768, '1')}));
    EXPECT_EQ(handed, received);

    // Failing everything calls each waiter once, in key order; no timeout follows.
    seen.clear();
    waiters.add("g", {7}, record);
    waiters.add("f", {9}, record);
    waiters.fail_all(tn::util::make_exception(cf_make_error_code(vl::EC_CANCELED)));
    EXPECT_EQ(seen, (std::vector<std::string>{"9 error 5", "7 error 5"}));
    run_for(io, 150ms);
    EXPECT_EQ(seen.size(), 2u);
}

// The memory of timed-out chunks keeps the last `capacity` of them.
TEST(update_chunk_waiters, remembers_only_the_latest_timed_out_chunks) {
    boost::asio::io_context io;
    int timed_out = 0;
    chunk_waiters_t waiters(io, 10ms, 3);
    for (std::uint32_t chunk = 0; chunk < 5; ++chunk) {
        waiters.add("f", {chunk}, [&](std::uint32_t, std::exception_ptr, std::string) { ++timed_out; });
        ASSERT_TRUE(run_until(
            io, [&] { return timed_out == static_cast<int>(chunk) + 1; }, 5s));
    }
    struct case_t {
        std::uint32_t chunk;
        chunk_waiters_t::answer_t answer;
    };
    const case_t cases[] = {{0, chunk_waiters_t::answer_t::unexpected},
                            {1, chunk_waiters_t::answer_t::unexpected},
                            {2, chunk_waiters_t::answer_t::late},
                            {4, chunk_waiters_t::answer_t::late}};
    for (const case_t& row : cases) {
        EXPECT_EQ(waiters.complete("f", row.chunk, nullptr, {}), row.answer) << row.chunk;
    }
}

// Two sets and an uplink wired as the service wires them, with the given answer time; clients
// are played by the test.
template <int answer_ms>
class bounds_fixture_t : public ::testing::Test {
public:
    static constexpr std::chrono::milliseconds answer_time{answer_ms};

    boost::asio::io_context io;
    clients_t local{io, {}, answer_time};
    clients_t remote{io, {}, answer_time};
    uplink_t uplink{io, tn::util::retry_backoff_t::clock_t::now, answer_time};
    std::shared_ptr<manual_provider_t::state_t> provider = std::make_shared<manual_provider_t::state_t>();
    std::deque<client_peer_t> peers;

    void SetUp() override {
        local.init(local, remote, uplink);
        remote.init(local, remote, uplink);
        uplink.init(local, remote);
    }

    client_peer_t& add_client(const std::string& name, const std::string& announcement = "") {
        client_peer_t& peer = peers.emplace_back(io);
        local.add_client(peer.take_stream(), name);
        if (!announcement.empty()) {
            peer.send_text<ToServer>("tag: MY_ZONES_NOTIFICATION " + announcement);
        }
        return peer;
    }

    static void ask(client_peer_t& peer, const std::string& file_id, const std::vector<std::uint32_t>& chunks) {
        ToServer request;
        request.set_tag(ToServer::GET_FILE_CHUNK_REQUEST);
        request.set_file_id(file_id);
        request.mutable_chunks()->Add(chunks.begin(), chunks.end());
        peer.send(request);
    }

    static void answer(client_peer_t& peer, const std::string& file_id, std::uint32_t chunk, const std::string& data) {
        ToServer message;
        message.set_tag(ToServer::GET_FILE_CHUNK_RESPONSE);
        message.set_file_id(file_id);
        message.set_chunk(chunk);
        message.set_data(data);
        peer.send(message);
    }

    // The chunk answers a peer received, in order, as outcome() prints them.
    template <typename Peer>
    static std::vector<std::string> answers(Peer& peer) {
        std::vector<std::string> lines;
        for (const auto& message : peer.received) {
            if (message.tag() == FromServer::GET_FILE_CHUNK_RESPONSE) {
                lines.push_back(
                    std::to_string(message.chunk()) +
                    (message.has_error() ? " error " + std::to_string(message.error().code()) : " " + message.data()));
            }
        }
        return lines;
    }

    // The number of chunks the uplink node was asked for, over all its requests.
    static std::size_t relayed_chunks(const uplink_peer_t& node) {
        std::size_t chunks = 0;
        for (const ToServer& message : node.received) {
            chunks += message.tag() == ToServer::GET_FILE_CHUNK_REQUEST ? message.chunks_size() : 0;
        }
        return chunks;
    }

    // The chunk numbers a peer was asked for, over all its requests.
    static std::vector<std::uint32_t> asked(const client_peer_t& peer) {
        std::vector<std::uint32_t> numbers;
        for (const FromServer& message : peer.received) {
            if (message.tag() == FromServer::GET_FILE_CHUNK_REQUEST) {
                numbers.insert(numbers.end(), message.chunks().begin(), message.chunks().end());
            }
        }
        return numbers;
    }
};

// Timeouts come quickly here; in the other they do not come at all.
using update_bounds_test = bounds_fixture_t<200>;
using update_full_holder_test = bounds_fixture_t<600000>;

// A holder that does not answer in time: the chunk goes to another holder, once; the mute
// holder's late answer is dropped and it stays; with nobody else the requester gets
// EC_NETWORK_TIMEDOUT.
TEST_F(update_bounds_test, an_unanswered_chunk_goes_to_the_next_holder_or_fails) {
    client_peer_t& mute = add_client("mute", "files { id: 'F' size: 9 } files { id: 'G' size: 9 }");
    client_peer_t& requester = add_client("requester");
    ASSERT_TRUE(run_until(io, [&] { return local.file_table().size() == 2; }));
    ask(requester, "F", {1});
    ASSERT_TRUE(run_until(io, [&] { return asked(mute).size() == 1; }));
    client_peer_t& honest = add_client("honest", "files { id: 'F' size: 9 }");
    ASSERT_TRUE(run_until(
        io, [&] { return asked(honest).size() == 1; }, 5s));
    answer(honest, "F", 1, "one");
    ASSERT_TRUE(run_until(io, [&] { return answers(requester).size() == 1; }));
    EXPECT_EQ(answers(requester), std::vector<std::string>{"1 one"});

    answer(mute, "F", 1, "late");
    ask(requester, "G", {2});
    ASSERT_TRUE(run_until(
        io, [&] { return answers(requester).size() == 2; }, 5s));
    EXPECT_EQ(answers(requester).back(), "2 error " + std::to_string(vl::EC_NETWORK_TIMEDOUT));
    EXPECT_EQ(local.client_count(), 3u);
    EXPECT_FALSE(mute.closed);

    // An answer to a chunk never asked still ends the client.
    answer(mute, "F", 77, "?");
    ASSERT_TRUE(run_until(io, [&] { return local.client_count() == 2; }));
}

// A full holder is passed over: the request goes to a holder with room, or fails at once with
// EC_LIMIT_REACHED per chunk.
TEST_F(update_full_holder_test, a_full_holder_is_passed_over) {
    client_peer_t& mute = add_client("mute", "files { id: 'F' size: 9 }");
    client_peer_t& flooder = add_client("flooder");
    ASSERT_TRUE(run_until(io, [&] { return !local.file_table().empty(); }));
    // The uplink's requests fill the holder's room exactly (a client has only a few of its
    // chunks relayed at a time), then a client asks for more.
    const std::uint32_t per_request = MAX_CHUNK_REQUESTS;
    const std::uint32_t room = chunk_waiters_t::max_waiters;
    for (std::uint32_t first = 0; first < room; first += per_request) {
        local.get_file_chunks("F", range(first, std::min(per_request, room - first)),
                              [](std::uint32_t, std::exception_ptr, std::string) {});
    }
    ask(flooder, "F", range(room, per_request));
    ASSERT_TRUE(run_until(
        io, [&] { return answers(flooder).size() == per_request; }, 10s));
    EXPECT_EQ(asked(mute).size(), room);
    for (const std::string& line : answers(flooder)) {
        ASSERT_EQ(line.substr(line.find(' ')), " error " + std::to_string(vl::EC_LIMIT_REACHED));
    }

    client_peer_t& honest = add_client("honest", "files { id: 'F' size: 9 }");
    client_peer_t& requester = add_client("requester");
    ASSERT_TRUE(run_until(io, [&] { return local.file_table().begin()->second.size() == 2; }));
    ask(requester, "F", {0});
    ASSERT_TRUE(run_until(io, [&] { return asked(honest).size() == 1 || !answers(requester).empty(); }));
    ASSERT_EQ(asked(honest).size(), 1u) << "refused: " << answers(requester).front();
    answer(honest, "F", 0, "zero");
    ASSERT_TRUE(run_until(io, [&] { return answers(requester).size() == 1; }));
    EXPECT_EQ(answers(requester), std::vector<std::string>{"0 zero"});
}

// The uplink's chunks are bounded in time too: one it leaves unanswered fails with
// EC_NETWORK_TIMEDOUT, and its late answer is dropped without losing the channel.
TEST_F(update_bounds_test, the_uplink_has_the_same_time_to_answer) {
    uplink.set_provider(std::make_unique<manual_provider_t>(provider));
    uplink_peer_t uplink_node(io);
    ASSERT_TRUE(run_until(
        io, [&] { return !provider->requests.empty(); }, 5s));
    provider->requests.front()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(uplink.linked());
    client_peer_t& requester = add_client("requester");
    ask(requester, "F", {4});
    ASSERT_TRUE(run_until(
        io, [&] { return answers(requester).size() == 1; }, 5s));
    EXPECT_EQ(answers(requester), std::vector<std::string>{"4 error " + std::to_string(vl::EC_NETWORK_TIMEDOUT)});

    FromServer late;
    late.set_tag(FromServer::GET_FILE_CHUNK_RESPONSE);
    late.set_file_id("F");
    late.set_chunk(4);
    late.set_data("late");
    uplink_node.send(late);
    run_for(io, 50ms);
    EXPECT_TRUE(uplink.linked());
    EXPECT_FALSE(uplink_node.closed);
}

// Chunks that wait for a new channel are asked for in requests the uplink node accepts.
TEST_F(update_full_holder_test, chunks_waiting_for_a_channel_are_asked_within_the_limit) {
    uplink.set_provider(std::make_unique<manual_provider_t>(provider));
    uplink.get_file_chunks("F", range(0, MAX_CHUNK_REQUESTS), [](std::uint32_t, std::exception_ptr, std::string) {});
    uplink.get_file_chunks("F", {MAX_CHUNK_REQUESTS}, [](std::uint32_t, std::exception_ptr, std::string) {});
    uplink_peer_t uplink_node(io);
    ASSERT_TRUE(run_until(
        io, [&] { return !provider->requests.empty(); }, 5s));
    provider->requests.front()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(run_until(io, [&] { return relayed_chunks(uplink_node) == MAX_CHUNK_REQUESTS + 1; }));
    ASSERT_EQ(uplink_node.received.size(), 3u);
    EXPECT_EQ(uplink_node.received[1].chunks_size(), MAX_CHUNK_REQUESTS);
    EXPECT_EQ(uplink_node.received[2].chunks_size(), 1);
    EXPECT_EQ(uplink_node.received[2].chunks(0), static_cast<std::uint32_t>(MAX_CHUNK_REQUESTS));
}

// Sends `count` requests of one chunk each, numbered from `first`; each is routed on its own,
// so a holder drawn without regard to its room would be drawn for some of them.
template <typename Send>
void ask_one_by_one(std::uint32_t first, std::uint32_t count, Send send) {
    for (std::uint32_t chunk = first; chunk < first + count; ++chunk) {
        send(chunk);
    }
}

// Fills the room of the only holder of 'F' through `ask`, in requests as a client or an uplink
// node would send them, at most MAX_CHUNK_REQUESTS chunks each.
template <typename Ask>
void fill_room(Ask ask) {
    const std::uint32_t room = chunk_waiters_t::max_waiters;
    for (std::uint32_t first = 0; first < room; first += MAX_CHUNK_REQUESTS) {
        ask(range(first, std::min<std::uint32_t>(MAX_CHUNK_REQUESTS, room - first)));
    }
}

// A client's requests reach only a holder with room: with one holder full and another not,
// every request goes to the other, none is refused.
TEST_F(update_full_holder_test, a_clients_requests_reach_only_holders_with_room) {
    client_peer_t& full = add_client("full", "files { id: 'F' size: 9 }");
    ASSERT_TRUE(run_until(io, [&] { return !local.file_table().empty(); }));
    // Filled through the set's own entry point: a client has only a few of its chunks relayed
    // at a time.
    fill_room([&](const std::vector<std::uint32_t>& chunks) {
        local.get_file_chunks("F", chunks, [](std::uint32_t, std::exception_ptr, std::string) {});
    });
    ASSERT_TRUE(run_until(io, [&] { return asked(full).size() == chunk_waiters_t::max_waiters; }));

    client_peer_t& spare = add_client("spare", "files { id: 'F' size: 9 }");
    client_peer_t& requester = add_client("requester");
    ASSERT_TRUE(run_until(io, [&] { return local.file_table().begin()->second.size() == 2; }));
    const std::uint32_t count = 20;
    ask_one_by_one(5000, count, [&](std::uint32_t chunk) { ask(requester, "F", {chunk}); });
    ASSERT_TRUE(run_until(io, [&] { return asked(spare).size() + answers(requester).size() >= count; }));
    EXPECT_EQ(asked(spare), range(5000, count));
    EXPECT_EQ(answers(requester), std::vector<std::string>{});
    EXPECT_EQ(asked(full).size(), chunk_waiters_t::max_waiters);
}

// The uplink node's requests likewise: a full holder is passed over for one with room, and
// with no holder with room each chunk is answered EC_LIMIT_REACHED.
TEST_F(update_full_holder_test, the_uplinks_requests_reach_only_holders_with_room) {
    uplink.set_provider(std::make_unique<manual_provider_t>(provider));
    uplink_peer_t uplink_node(io);
    ASSERT_TRUE(run_until(io, [&] { return !provider->requests.empty(); }));
    provider->requests.front()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(uplink.linked());
    const auto request = [&](const std::vector<std::uint32_t>& chunks) {
        FromServer message;
        message.set_tag(FromServer::GET_FILE_CHUNK_REQUEST);
        message.set_file_id("F");
        message.mutable_chunks()->Add(chunks.begin(), chunks.end());
        uplink_node.send(message);
    };
    const auto refused = [&] {
        std::vector<std::string> lines;
        for (const ToServer& message : uplink_node.received) {
            if (message.tag() == ToServer::GET_FILE_CHUNK_RESPONSE && message.has_error()) {
                lines.push_back(std::to_string(message.chunk()) + " error " + std::to_string(message.error().code()));
            }
        }
        return lines;
    };

    client_peer_t& full = add_client("full", "files { id: 'F' size: 9 }");
    ASSERT_TRUE(run_until(io, [&] { return !local.file_table().empty(); }));
    fill_room(request);
    ASSERT_TRUE(run_until(io, [&] { return asked(full).size() == chunk_waiters_t::max_waiters; }));
    request({9999});
    ASSERT_TRUE(run_until(io, [&] { return !refused().empty(); }, 10s));
    EXPECT_EQ(refused(), std::vector<std::string>{"9999 error " + std::to_string(vl::EC_LIMIT_REACHED)});

    client_peer_t& spare = add_client("spare", "files { id: 'F' size: 9 }");
    ASSERT_TRUE(run_until(io, [&] { return local.file_table().begin()->second.size() == 2; }));
    const std::uint32_t count = 20;
    ask_one_by_one(5000, count, [&](std::uint32_t chunk) { request({chunk}); });
    ASSERT_TRUE(run_until(io, [&] { return asked(spare).size() + refused().size() >= count + 1; }));
    EXPECT_EQ(asked(spare), range(5000, count));
    EXPECT_EQ(refused().size(), 1u);
    EXPECT_EQ(asked(full).size(), chunk_waiters_t::max_waiters);
}

// The uplink is a holder like the others: once its room is taken, a client's further request
// is answered EC_LIMIT_REACHED per chunk and not relayed.
TEST_F(update_full_holder_test, a_full_uplink_takes_no_more_requests) {
    uplink.set_provider(std::make_unique<manual_provider_t>(provider));
    uplink_peer_t uplink_node(io);
    ASSERT_TRUE(run_until(io, [&] { return !provider->requests.empty(); }));
    provider->requests.front()(nullptr, uplink_node.take_stream());
    ASSERT_TRUE(uplink.linked());
    const auto relayed = [&] { return relayed_chunks(uplink_node); };

    // Filled through its own entry point: a client has only a few of its chunks relayed at a time.
    fill_room([&](const std::vector<std::uint32_t>& chunks) {
        uplink.get_file_chunks("U", chunks, [](std::uint32_t, std::exception_ptr, std::string) {});
    });
    ASSERT_TRUE(run_until(io, [&] { return relayed() == chunk_waiters_t::max_waiters; }));
    client_peer_t& requester = add_client("requester");
    ask(requester, "U", {9998, 9999});
    ASSERT_TRUE(run_until(io, [&] { return answers(requester).size() == 2 || relayed() > chunk_waiters_t::max_waiters; }));
    EXPECT_EQ(answers(requester), (std::vector<std::string>{"9998 error " + std::to_string(vl::EC_LIMIT_REACHED),
                                                            "9999 error " + std::to_string(vl::EC_LIMIT_REACHED)}));
    run_for(io, 20ms);
    EXPECT_EQ(relayed(), chunk_waiters_t::max_waiters);
}

}  // namespace

namespace {

using update_test::announcement;

// What one client may have relayed at once: the answers that fit its output mark.
constexpr std::size_t client_room = client_ipc_t::output_mark / clients_t::chunk_answer_size;

// Both sets together register what fits their room: an announcement past it registers what
// is registered already and the new entries that fit, in order, and leaves the rest out with a
// warning; nobody is ended for it, and room freed by a leaving client is room again.
TEST_F(update_full_holder_test, the_clients_register_at_most_their_room_of_zones_and_files) {
    log_capture_t log;
    const int zones = codec_support::max_announced_zones;
    const int files = codec_support::max_announced_files;
    client_peer_t& remote_flooder = peers.emplace_back(io);
    remote.add_client(remote_flooder.take_stream(), "remote flooder");
    remote_flooder.send(announcement(zones, files, "r"));
    client_peer_t& local_flooder = peers.emplace_back(io);
    local.add_client(local_flooder.take_stream(), "local flooder");
    local_flooder.send(announcement(zones - 10, files - 20, "l"));
    ASSERT_TRUE(run_until(io, [&] { return local.zone_table().size() + remote.zone_table().size() == 8182u; }));

    // 10 zones and 20 files of room are left: the honest client's entries that others hold
    // fit besides, its new ones as far as the room goes.
    client_peer_t& honest = peers.emplace_back(io);
    local.add_client(honest.take_stream(), "honest");
    ToServer mixed = announcement(15, 25, "h");
    *mixed.add_zones() = announcement(1, 0, "r").zones(0);
    *mixed.add_files() = announcement(0, 1, "r").files(0);
    honest.send(mixed);
    ASSERT_TRUE(run_until(io, [&] { return log.contains("honest: 5 zones not registered"); })) << log.dump();
    EXPECT_EQ(log.count(tn::util::log_level_t::warning,
                        "honest: 5 zones not registered: the clients hold 8192 zones already"),
              1);
    EXPECT_EQ(log.count(tn::util::log_level_t::warning,
                        "honest: 5 files not registered: the clients hold 32768 files already"),
              1);
    EXPECT_EQ(local.zone_table().size() + remote.zone_table().size(), clients_t::max_registered_zones + 1)
        << "the zone both hold is in both sets";
    EXPECT_EQ(local.zone_table().count(announcement(1, 0, "r").zones(0).id()), 1u);
    EXPECT_EQ(local.zone_table().count(announcement(11, 0, "h").zones(10).id()), 0u);
    EXPECT_EQ(local.file_table().size() + remote.file_table().size(), clients_t::max_registered_files + 1);
    EXPECT_EQ(local.client_count(), 2u);
    EXPECT_FALSE(honest.closed);

    // Once the remote flooder has gone, the honest client's next announcement registers whole.
    remote_flooder.close();
    ASSERT_TRUE(run_until(io, [&] { return remote.client_count() == 0; }));
    honest.send(mixed);
    ASSERT_TRUE(run_until(io, [&] { return local.zone_table().size() == static_cast<std::size_t>(zones - 10 + 16); }));
    EXPECT_EQ(local.file_table().size(), static_cast<std::size_t>(files - 20 + 26));
}

// A client that reads none of its answers: a raw socket the test writes requests into, with a
// small send buffer on the daemon's side so that little hides in the kernel.
struct unread_client_t {
    update_test::socket_t ours;
    explicit unread_client_t(boost::asio::io_context& io, clients_t& set, const std::string& name) : ours(io) {
        update_test::socket_t theirs(io);
        boost::asio::local::connect_pair(ours, theirs);
        theirs.set_option(boost::asio::socket_base::send_buffer_size(4096));
        set.add_client(std::make_unique<update_test::stream_t>(std::move(theirs)), name);
    }
    void ask(const std::string& file_id, const std::vector<std::uint32_t>& chunks) {
        ToServer request;
        request.set_tag(ToServer::GET_FILE_CHUNK_REQUEST);
        request.set_file_id(file_id);
        request.mutable_chunks()->Add(chunks.begin(), chunks.end());
        const std::string payload = request.SerializeAsString();
        const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
        std::string frame(reinterpret_cast<const char*>(&size), 4);
        boost::asio::write(ours, boost::asio::buffer(frame + payload));
    }
};

// A client that asked for many chunks and reads none of the answers has only what its output
// has room for relayed; once it reads, every chunk it asked for reaches it, once.
TEST_F(update_full_holder_test, chunks_are_relayed_only_as_the_requesters_output_has_room) {
    client_peer_t& holder = add_client("holder", "files { id: 'F' size: 9 }");
    ASSERT_TRUE(run_until(io, [&] { return !local.file_table().empty(); }));
    unread_client_t reader(io, local, "reader");
    constexpr std::uint32_t requests = 4;
    for (std::uint32_t i = 0; i < requests; ++i) {
        reader.ask("F", range(i * MAX_CHUNK_REQUESTS, MAX_CHUNK_REQUESTS));
    }
    // The holder answers everything it is asked, with whole chunks, for a while.
    const std::string data(CHUNK_SIZE, 'd');
    std::size_t answered = 0;
    const auto answer_asked = [&] {
        const std::vector<std::uint32_t> numbers = asked(holder);
        for (; answered < numbers.size(); ++answered) {
            answer(holder, "F", numbers[answered], data);
        }
    };
    for (int turn = 0; turn < 50; ++turn) {
        run_for(io, 10ms);
        answer_asked();
    }
    EXPECT_GE(answered, client_room);
    EXPECT_LE(answered, client_room + 2);

    // The reader reads: the rest is relayed as it takes the answers.
    std::set<std::uint32_t> received;
    std::size_t frames = 0;
    std::string pending;
    reader.ours.non_blocking(true);
    ASSERT_TRUE(run_until(
        io,
        [&] {
            answer_asked();
            char buffer[1 << 16];
            boost::system::error_code error;
            const std::size_t n = reader.ours.read_some(boost::asio::buffer(buffer), error);
            pending.append(buffer, error ? 0 : n);
            while (pending.size() >= 4) {
                std::uint32_t size = 0;
                std::memcpy(&size, pending.data(), 4);
                if (pending.size() < 4 + size) {
                    break;
                }
                FromServer message;
                EXPECT_TRUE(message.ParseFromArray(pending.data() + 4, static_cast<int>(size)));
                EXPECT_EQ(message.data().size(), CHUNK_SIZE) << message.ShortDebugString().substr(0, 200);
                received.insert(message.chunk());
                ++frames;
                pending.erase(0, 4 + size);
            }
            return frames == requests * MAX_CHUNK_REQUESTS;
        },
        60s));
    EXPECT_EQ(received.size(), requests * MAX_CHUNK_REQUESTS);
    EXPECT_EQ(answered, requests * MAX_CHUNK_REQUESTS);
}

// A client owes at most `max_owed_chunks` chunks besides what it has relayed; a chunk asked
// beyond them is refused with EC_LIMIT_REACHED at once, and the client stays.
TEST_F(update_full_holder_test, a_client_owes_at_most_its_bound_of_chunks) {
    client_peer_t& mute = add_client("mute", "files { id: 'F' size: 9 }");
    client_peer_t& requester = add_client("requester");
    ASSERT_TRUE(run_until(io, [&] { return !local.file_table().empty(); }));
    constexpr std::uint32_t requests = clients_t::max_owed_chunks / MAX_CHUNK_REQUESTS + 1;
    for (std::uint32_t i = 0; i < requests; ++i) {
        ask(requester, "F", range(i * MAX_CHUNK_REQUESTS, MAX_CHUNK_REQUESTS));
    }
    const std::size_t refused = requests * MAX_CHUNK_REQUESTS - clients_t::max_owed_chunks - client_room;
    ASSERT_TRUE(run_until(
        io, [&] { return answers(requester).size() == refused; }, 10s));
    for (const std::string& line : answers(requester)) {
        ASSERT_EQ(line.substr(line.find(' ')), " error " + std::to_string(vl::EC_LIMIT_REACHED));
    }
    EXPECT_EQ(answers(requester).front(), std::to_string(requests * MAX_CHUNK_REQUESTS - refused) + " error " +
                                              std::to_string(vl::EC_LIMIT_REACHED));
    EXPECT_EQ(asked(mute).size(), client_room);
    run_for(io, 50ms);
    EXPECT_EQ(answers(requester).size(), refused);
    EXPECT_FALSE(requester.closed);
}

}  // namespace
