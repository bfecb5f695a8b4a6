#pragma once

#include "tn/util/post_destruction.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

namespace tn::io {

// The clients connected to one local socket, each a `client_t` that the set owns until the
// client leaves. A client is named "<prefix> N", N counting from 0 over the life of the set,
// and is counted in when it is added and out when it leaves, by itself or with the set. A
// client that leaves by itself is destroyed in a later turn of the event loop, so it may leave
// from inside its own callbacks.
//
// `client_t` is constructed as `client_t(position, name, args...)` and keeps `position`: it is
// what the client hands to `remove` when it leaves.
template <class client_t>
class local_clients_t {
public:
    using position_t = typename std::list<std::unique_ptr<client_t>>::iterator;

    // Either may be empty: nothing is counted then. Both run on the event loop's thread.
    struct counters_t {
        std::function<void()> in;
        std::function<void()> out;
    };

    local_clients_t(boost::asio::io_context& io, std::string name_prefix, counters_t counters);
    local_clients_t(const local_clients_t&) = delete;
    local_clients_t& operator=(const local_clients_t&) = delete;
    // Counts every client still in the set out, then destroys them, the oldest first.
    ~local_clients_t();

    // A new client under the next numbered name; counted in once it is constructed. A
    // constructor that throws leaves the set as it was (the number stays used).
    template <class... args_t>
    void add(args_t&&... args) {
        add_named(name_prefix_ + " " + std::to_string(next_number_++), std::forward<args_t>(args)...);
    }

    // As `add`, under a name of the caller's; the numbering goes on unchanged.
    template <class... args_t>
    void add_named(std::string name, args_t&&... args);

    // The client at `position` leaves: out of the set at once, counted out, destroyed later.
    // Once per client.
    void remove(position_t position);

    // Every client leaves, the oldest first: out of the set, `leaving(client)` runs, and it is
    // counted out; once all have left they are destroyed at once, the oldest first. A client
    // that `clear` has reached must not `remove` itself; the others still may.
    template <class leaving_t>
    void clear(leaving_t leaving);

    // Destroys every client at once, the oldest first, without counting any out: for an owner
    // whose own destruction counts nothing.
    void discard();

    std::size_t size() const { return clients_.size(); }

private:
    boost::asio::io_context& io_;
    std::string name_prefix_;
    counters_t counters_;
    std::uint32_t next_number_ = 0;
    std::list<std::unique_ptr<client_t>> clients_;
};

template <class client_t>
local_clients_t<client_t>::local_clients_t(boost::asio::io_context& io, std::string name_prefix, counters_t counters)
    : io_(io), name_prefix_(std::move(name_prefix)), counters_(std::move(counters)) {}

template <class client_t>
local_clients_t<client_t>::~local_clients_t() {
    if (counters_.out) {
        for (std::size_t count = clients_.size(); count > 0; --count) {
            counters_.out();
        }
    }
    discard();
}

template <class client_t>
template <class... args_t>
void local_clients_t<client_t>::add_named(std::string name, args_t&&... args) {
    clients_.push_back(nullptr);
    const position_t position = std::prev(clients_.end());
    try {
        *position = std::make_unique<client_t>(position, std::move(name), std::forward<args_t>(args)...);
    } catch (...) {
        clients_.erase(position);
        throw;
    }
    if (counters_.in) {
        counters_.in();
    }
}

template <class client_t>
template <class leaving_t>
void local_clients_t<client_t>::clear(leaving_t leaving) {
    std::list<std::unique_ptr<client_t>> left;
    while (!clients_.empty()) {
        left.splice(left.end(), clients_, clients_.begin());
        leaving(*left.back());
        if (counters_.out) {
            counters_.out();
        }
    }
    while (!left.empty()) {
        left.pop_front();
    }
}

template <class client_t>
void local_clients_t<client_t>::discard() {
    while (!clients_.empty()) {
        clients_.pop_front();
    }
}

template <class client_t>
void local_clients_t<client_t>::remove(position_t position) {
    std::unique_ptr<client_t> client = std::move(*position);
    clients_.erase(position);
    if (counters_.out) {
        counters_.out();
    }
    util::post_destruction(io_, std::move(client));
}

}  // namespace tn::io
