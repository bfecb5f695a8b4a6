#pragma once

#include "tarnd_channel_update.pb.h"
#include "tn/channel/update/chunk_completion.hpp"
#include "tn/channel/update/chunk_waiters.hpp"
#include "tn/channel/update/client_ipc.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/local_clients.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tn::channel::update {

class uplink_t;

// One set of update clients: the local update clients, or the downstream nodes. It keeps what
// each client announced (zones with their versions, files it can serve) and routes the
// clients' requests: a zone index from the newest version a client of either set holds, else
// from the uplink; file chunks from another client that holds the file, else from the uplink;
// and it tells the holders of a zone when a newer version appears. It stores no zone or file
// data itself. Two sets and the uplink are cross-wired by `init`. Clients are counted in and
// out as io::local_clients_t says, except that the set's destruction counts nothing.
//
// What waits on one holder is bounded (chunk_waiters_t): a holder with no room for a request
// is passed over like one that lacks the file, and a request that finds no holder with room
// and no linked uplink fails with EC_LIMIT_REACHED per chunk. A chunk its holder leaves
// unanswered for `answer_timeout` is asked once more of another holder of the file or of the
// uplink; a chunk that times out there too, or finds nobody else, fails with
// EC_NETWORK_TIMEDOUT.
//
// Both sets together register at most `max_registered_zones` distinct zone ids and
// `max_registered_files` distinct files, so that what the uplink is told always fits one
// message. An announcement that would pass them registers what fits, in its order (zones and
// files already registered by anyone always fit), and the rest is left out with a warning:
// a peer that fills the room costs others their new registrations, never their connection.
//
// What a client's chunk requests will produce is produced only as its output has room: its
// chunks are owed, in order, and relayed a few at a time, while its queued output and the
// answers it still awaits stay within its output mark; the answers it takes make room for the
// next. A client owes at most `max_owed_chunks` chunks; a chunk asked beyond them is answered
// with EC_LIMIT_REACHED at once.
class clients_t {
public:
    class client_entry_t;

    // Distinct registrations of both sets together: 8,192 zones and 32,768 files announce to
    // the uplink in about 12.8 MiB with ids of the longest.
    static constexpr std::size_t max_registered_zones = 8192;
    static constexpr std::size_t max_registered_files = 32768;
    // Chunks of one client not yet relayed: sixteen requests of the most chunks each.
    static constexpr std::size_t max_owed_chunks = 16 * MAX_CHUNK_REQUESTS;
    // What one chunk answer may add to its client's output: the chunk, the file id, the
    // message's fields and its keeping in the link.
    static constexpr std::size_t chunk_answer_size =
        CHUNK_SIZE + MAX_FILE_ID_LENGTH + 32 + io::ipc_link_t::message_overhead;

    // Files are keyed by id first, then by announced size.
    struct file_key_t {
        std::string id;
        std::uint64_t size = 0;
        auto operator<=>(const file_key_t&) const = default;
    };

    // One client's registration of a zone. A zone announced without an index file has none,
    // and such a provider answers no zone-index request.
    struct zone_provider_t {
        client_entry_t* client;
        std::uint64_t timestamp;
        std::optional<File> index_file;
    };

    using zone_providers_t = std::list<zone_provider_t>;  // newest first; of equal ones the latest first
    using file_providers_t = std::list<client_entry_t*>;  // in announcement order
    using zone_table_t = std::map<std::string, zone_providers_t>;
    using file_table_t = std::map<file_key_t, file_providers_t>;
    using counters_t = io::local_clients_t<client_entry_t>::counters_t;

    // `answer_timeout` is the time each holder has to answer a chunk (tests shorten it).
    explicit clients_t(boost::asio::io_context& io, counters_t counters = {},
                       std::chrono::steady_clock::duration answer_timeout = chunk_waiters_t::answer_timeout);
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Disconnects `zones_changed` first, then destroys the clients without completing what
    // waits on them and without counting them out.
    ~clients_t();

    // Runs once on each set, the local set first; `local` or `remote` may be this set.
    void init(clients_t& local, clients_t& remote, uplink_t& uplink);

    // A local update client, named "Local client N". Its codec starts receiving at once;
    // nothing is sent until the client speaks.
    void add_client(std::unique_ptr<io::message_stream_t> stream);
    // As above, under the caller's name (a downstream node's client).
    void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name);

    // The uplink's chunk requests: relayed to a client holding the file, drawn uniformly among
    // those with room; EC_NO_SUCH_ENTRY per chunk, posted, when none holds it, EC_LIMIT_REACHED
    // when none has room.
    void get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                         const chunk_completion_t& completion);

    // Removes every client, first to last, with EC_CANCELED; then destroys them all.
    void clear();

    const zone_table_t& zone_table() const { return zones_; }
    const file_table_t& file_table() const { return files_; }
    // The providers of the first key with this id (of several sizes the smallest); null if none.
    const file_providers_t* file_providers(const std::string& file_id) const;
    std::size_t client_count() const { return clients_.size(); }

    // After any change of the registrations.
    boost::signals2::signal<void()> zones_changed;
    // A client announced zones of which it now holds the newest version in this set.
    boost::signals2::signal<void(client_entry_t* originator, const std::vector<Zone>& zones)> zone_updates;

private:
    void on_set_zone_updates(const clients_t& source, client_entry_t* originator, const std::vector<Zone>& zones);
    void on_uplink_zone_updates(const std::vector<Zone>& zones);
    void notify_zone_updates(const client_entry_t* originator, const std::vector<Zone>& zones);
    std::vector<Zone> newer_than_held(const std::vector<Zone>& zones) const;
    std::vector<Zone> not_held_locally(const std::vector<Zone>& zones) const;
    // The other set, or null when both are this one.
    const clients_t* other_set() const;
    bool zone_registered(const std::string& zone_id) const;
    bool file_registered(const file_key_t& key) const;
    // Distinct registrations of both sets together.
    std::size_t registered_zones() const;
    std::size_t registered_files() const;
    void post_error(const std::vector<std::uint32_t>& chunks, const chunk_completion_t& completion, int code);

    boost::asio::io_context& io_;
    const std::chrono::steady_clock::duration answer_timeout_;
    clients_t* local_ = nullptr;
    clients_t* remote_ = nullptr;
    uplink_t* uplink_ = nullptr;
    std::minstd_rand0 generator_;
    file_table_t files_;
    zone_table_t zones_;
    io::local_clients_t<client_entry_t> clients_;
    std::vector<boost::signals2::scoped_connection> connections_;
};

// One client of a set, over its codec. It is destroyed by a posted handler after its removal,
// so it may be removed from inside its own codec's callbacks.
class clients_t::client_entry_t final : public client_ipc_t::delegate_t, private util::callback_wrapper_t {
public:
    client_entry_t(io::local_clients_t<client_entry_t>::position_t position, std::string name, clients_t& owner,
                   std::unique_ptr<io::message_stream_t> stream);

    const std::string& name() const { return codec_.name(); }

    // Whether this client can take `count` more waiting chunks.
    bool has_room(std::size_t count) const { return relays_.has_room(count); }

    // Asks this client for the chunks it is not yet asked for; every waiter of a chunk gets
    // the one answer. Without room (`has_room`) every chunk fails with EC_LIMIT_REACHED, posted.
    void get_file_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                         const chunk_completion_t& completion);

    // Takes the client out of its set: `leave`, then it is counted out. Runs once.
    void remove(std::exception_ptr error);

private:
    friend class clients_t;

    struct zone_registration_t {
        zone_table_t::iterator entry;
        zone_providers_t::iterator provider;
    };
    struct file_registration_t {
        file_table_t::iterator entry;
        file_providers_t::iterator provider;
    };
    // One chunk request of the client, of which the first `relayed` chunks are relayed.
    struct owed_request_t {
        std::string file_id;
        std::vector<std::uint32_t> chunks;
        std::size_t relayed = 0;
    };
    void on_ipc_my_zones_notification(std::vector<Zone> zones, std::vector<File> files) override;
    void on_ipc_get_zone_index_request(std::string zone_id) override;
    void on_ipc_get_file_chunk_request(std::string file_id, std::vector<std::uint32_t> chunks) override;
    void on_ipc_get_file_chunk_response(std::string file_id, std::uint32_t chunk, std::string data) override;
    void on_ipc_get_file_chunk_error(std::string file_id, std::uint32_t chunk, vl::Error error) override;
    void on_ipc_error(std::exception_ptr error) override;
    void on_ipc_output_written() override;

    void register_zones(const std::vector<Zone>& zones, std::vector<Zone>& updated);
    void register_files(const std::vector<File>& files);
    // Relays owed chunks while the client's output has room for their answers: while its
    // queued output and the answers due would stay within its mark, and one more.
    void relay_owed();
    // What is owed counts as the client's output while nothing else is due: it then waits
    // for the client alone, which is held to its mark and the stall limit for it.
    void withhold_owed();
    // Relays the request to a holder other than this client and `timed_out`, else to the
    // uplink, else fails every chunk (posted).
    void route_chunks(const std::string& file_id, const std::vector<std::uint32_t>& chunks,
                      const client_entry_t* timed_out);
    // Sends each answer back to this client; a first timeout routes the chunk once more
    // without `holder` (null: the uplink, which is asked last).
    chunk_completion_t answer_completion(const std::string& file_id, const client_entry_t* holder, bool last_try);
    void complete_relay(const std::string& file_id, std::uint32_t chunk, const std::exception_ptr& error,
                        std::string data);
    // Its registrations go (`zones_changed` fires) and every waiter of its chunks gets
    // `error`; answers to what it asked of others are dropped from now on.
    void leave(std::exception_ptr error);
    void unregister_zones();
    void unregister_files();

    io::local_clients_t<client_entry_t>::position_t position_;
    clients_t& owner_;
    bool removed_ = false;
    client_ipc_t codec_;
    std::vector<zone_registration_t> zone_registrations_;
    std::vector<file_registration_t> file_registrations_;
    chunk_waiters_t relays_;
    std::deque<owed_request_t> owed_;
    std::size_t owed_chunks_ = 0;
    // Chunks relayed whose answer to the client is not yet sent.
    std::size_t answers_due_ = 0;
};

}  // namespace tn::channel::update
