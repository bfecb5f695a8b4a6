#pragma once

#include "tn/channel/update/chunk_completion.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tn::channel::update {

// The chunks one holder (a client or the uplink) has been asked for and not yet answered, each
// with the completions waiting for it. Bounded twice: at most `capacity` completions wait at
// once (the caller asks `has_room` before adding), and a chunk that is not answered within
// `timeout` of being asked fails its waiters with EC_NETWORK_TIMEDOUT. A holder's late answer
// to a timed-out chunk is recognised as late, among the last `capacity` chunks that timed out,
// so that a slow holder is not taken for one that answers what it was never asked.
//
// Every waiter is called at most once: by the answer, by its timeout or by `fail_all`;
// destruction drops them uncalled. Waiters may re-enter the table (add, complete, fail_all).
class chunk_waiters_t : private util::callback_wrapper_t {
public:
    // Completions waiting on one holder at once.
    static constexpr std::size_t max_waiters = 4096;
    // How long a holder has to answer a chunk it was asked for.
    static constexpr std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(30);

    enum class answer_t { delivered, late, unexpected };

    explicit chunk_waiters_t(boost::asio::io_context& io, std::chrono::steady_clock::duration timeout = answer_timeout,
                             std::size_t capacity = max_waiters);
    chunk_waiters_t(const chunk_waiters_t&) = delete;
    chunk_waiters_t& operator=(const chunk_waiters_t&) = delete;
    ~chunk_waiters_t();

    bool has_room(std::size_t count) const { return waiters_ + count <= capacity_; }
    std::size_t waiter_count() const { return waiters_; }
    bool empty() const { return entries_.empty(); }

    // Adds `completion` as a waiter of each chunk and returns, in request order, the chunks
    // nobody waited for yet: those the holder is to be asked for. Their timeouts start now.
    std::vector<std::uint32_t> add(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                                   const chunk_completion_t& completion);

    // The holder's answer to (file id, chunk): calls its waiters in order (`delivered`), drops
    // the answer to a chunk that timed out (`late`), or reports one never asked (`unexpected`).
    // The last waiter is handed `data` itself; only the waiters before it get a copy.
    answer_t complete(const std::string& file_id, std::uint32_t chunk, const std::exception_ptr& error,
                      std::string data);

    // Takes every chunk out and calls its waiters, in (file id, chunk) order, with the error.
    void fail_all(const std::exception_ptr& error);

    // The waiting chunk numbers of each file id, ascending: what to ask a new channel for.
    std::map<std::string, std::vector<std::uint32_t>> by_file() const;

private:
    using key_t = std::pair<std::string, std::uint32_t>;  // file id, chunk number
    struct entry_t {
        explicit entry_t(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
        std::uint64_t serial = 0;
        std::vector<chunk_completion_t> waiters;
    };

    void on_timeout(const key_t& key, std::uint64_t serial);
    void remember_expired(const key_t& key);

    boost::asio::io_context& io_;
    const std::chrono::steady_clock::duration timeout_;
    const std::size_t capacity_;
    std::map<key_t, entry_t> entries_;
    std::size_t waiters_ = 0;
    std::uint64_t next_serial_ = 0;
    std::set<key_t> expired_;
    std::deque<key_t> expired_order_;  // oldest first
};

}  // namespace tn::channel::update
