// What one holder of file chunks may be made to keep: the waiters of its chunks, bounded in
// number and in time, at the table and through the client sets and the uplink.
#include "cf/error.hpp"
#include "support/run_loop.hpp"
#include "tn/channel/update/chunk_waiters.hpp"
#include "tn/channel/update/clients.hpp"
#include "tn/channel/update/uplink.hpp"
#include "tn/util/exception.hpp"
#include "update/update_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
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
    // Requests that fill the holder's room exactly, then one more.
    const std::uint32_t per_request = MAX_CHUNK_REQUESTS;
    const std::uint32_t room = chunk_waiters_t::max_waiters;
    for (std::uint32_t first = 0; first < room; first += per_request) {
        ask(flooder, "F", range(first, std::min(per_request, room - first)));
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
    ASSERT_TRUE(run_until(io, [&] { return asked(honest).size() == 1; }));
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
    ASSERT_TRUE(run_until(io, [&] { return uplink_node.received.size() == 3; }));
    EXPECT_EQ(uplink_node.received[1].chunks_size(), MAX_CHUNK_REQUESTS);
    EXPECT_EQ(uplink_node.received[2].chunks_size(), 1);
    EXPECT_EQ(uplink_node.received[2].chunks(0), static_cast<std::uint32_t>(MAX_CHUNK_REQUESTS));
}

}  // namespace
