#pragma once

#include "tn/channel/engine/info_provider.hpp"
#include "tn/channel/engine/temp_space.hpp"
#include "tn/io/message_stream.hpp"
#include "tn/remote_engine/engine.hpp"
#include "tn/util/report_throttle.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tn::channel::engine {

// What the downstream nodes served by one node may hold of it.
struct serving_limits_t {
    // Room for many concurrent scans of one downstream node, and a few busy nodes together.
    // A scan of a downstream node holds one engine session and one aux session, so a node
    // running 64 scans at once holds a quarter of its peer's share; the node's figures are
    // reached only by four peers together.
    static constexpr std::size_t default_engine_sessions_per_channel = 256;
    static constexpr std::size_t default_engine_sessions_per_peer = 256;
    static constexpr std::size_t default_engine_sessions = 1024;
    static constexpr std::size_t default_aux_sessions_per_channel = 256;
    static constexpr std::size_t default_aux_sessions_per_peer = 256;
    static constexpr std::size_t default_aux_sessions = 1024;

    std::size_t engine_sessions_per_channel = default_engine_sessions_per_channel;
    // Every channel of the links from one source address together.
    std::size_t engine_sessions_per_peer = default_engine_sessions_per_peer;
    std::size_t engine_sessions = default_engine_sessions;  // every channel together
    std::size_t aux_sessions_per_channel = default_aux_sessions_per_channel;
    std::size_t aux_sessions_per_peer = default_aux_sessions_per_peer;
    std::size_t aux_sessions = default_aux_sessions;  // every channel together
    // Uplinks name aux sessions with 8 bytes. The limits above count aux sessions, not the
    // bytes of their ids: a start naming a longer id than this ends the channel ("Aux session
    // id of N bytes").
    static constexpr std::size_t max_aux_id_length = 64;
    temp_space_floor_t temp_space;
};

// The serving side of the engine channel: every accepted channel is one client, and every
// session of a client runs as a session of the node's local engine under an id of the
// local engine's own. Calls go down unchanged (sparse-file calls name the aux file's path);
// every callback, progress report and result comes back up under the client's session id.
// The node answers no callback itself on this road.
//
// Downstream nodes are served within limits: an engine session or an aux session beyond its
// channel's share, its peer's (all channels of the links from one source address) or the
// node's is refused with the channel's own alarm for that session (an
// engine alarm, an aux alarm "Too many aux sessions"), and so is an aux session for which no
// descriptor is left outside the node's reserve (tn/io/descriptor_reserve.hpp) or whose file
// cannot be made; aux data that would bring the temporary directory's free space below its
// floor ends that aux session with its alarm. The channel lives on in every case. Refusals
// are logged at most once per `refusal_report_interval` and kind, with the number held back.
//
// Aux data for contiguous offsets of one aux file is gathered into one write (at most
// `aux_write_run_t::max_bytes` held per channel), written before a call or a callback result of
// the channel is passed on, so the engine finds every byte it was told of, and at the latest a
// few milliseconds after the run's first piece.

class clients_t {
public:
    static constexpr std::chrono::seconds refusal_report_interval{10};

    // The engine and the info provider are not owned and must outlive the set; the
    // temporary directory (for aux files) is copied.
    clients_t(remote_engine::engine_t& engine, std::string temp_dir, info_provider_t* info_provider,
              serving_limits_t limits = {});
    clients_t(const clients_t&) = delete;
    clients_t& operator=(const clients_t&) = delete;
    // Destroys every client without firing `client_gone`.
    ~clients_t();

    // A new client at the end of the list, receiving at once; `name` begins its log lines.
    // `source` is the address that the channel's link came from: the channels of one address
    // share one peer's figures. A channel without one (on a link this node made) is bound by
    // its own figures and the node's only.
    void add_client(std::unique_ptr<io::message_stream_t> stream, std::string name,
                    std::optional<boost::asio::ip::address> source = std::nullopt);
    // Ends every client, firing `client_gone` for each.
    void clear();

    // Fired once for each client that goes away.
    boost::signals2::signal<void()> client_gone;

    // What the clients hold now, all channels together.
    std::size_t engine_sessions() const { return engine_sessions_; }
    std::size_t aux_sessions() const { return aux_sessions_; }

private:
    class client_t;
    class session_entry_t;
    class held_t;
    class peer_hold_t;
    struct aux_session_t;
    using client_list_t = std::list<std::unique_ptr<client_t>>;

    // What the channels of one source address hold.
    struct peer_t {
        std::size_t clients = 0;
        std::size_t engine_sessions = 0;
        std::size_t aux_sessions = 0;
    };
    using peer_map_t = std::map<boost::asio::ip::address, peer_t>;

    remote_engine::engine_t& engine_;
    std::string temp_dir_;
    info_provider_t* info_provider_;
    serving_limits_t limits_;
    // Counted by the sessions themselves (held_t); declared before the clients, which hold them.
    std::size_t engine_sessions_ = 0;
    std::size_t aux_sessions_ = 0;
    // Only the addresses that have clients.
    peer_map_t peers_;
    util::report_throttle_t engine_refusals_{refusal_report_interval};
    util::report_throttle_t aux_refusals_{refusal_report_interval};
    util::report_throttle_t aux_write_failures_{refusal_report_interval};
    client_list_t clients_;
};

}  // namespace tn::channel::engine
