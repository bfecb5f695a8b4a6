#pragma once

#include "tn/io/accept_pause.hpp"
#include "tn/link/handshake_deadline.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/server_handshake.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/report_throttle.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace tn::link {

// Listens on the node's TCP endpoint for links opened by other nodes: every accepted
// connection runs a server handshake, and the resulting link, named after the client's node
// id and address, goes into the store. Failed handshakes are logged and forgotten.
// At most `max_unfinished_handshakes` connections are in their handshake at a time, and at
// most `max_unfinished_handshakes_per_address` of one source address; a newer one is closed
// as soon as it is accepted. At most `max_downstream_links` links opened by other nodes are in
// the store at a time: a newer connection is closed as soon as it is accepted, or its link as
// soon as its handshake completes. At most `max_links_per_address` of them come from one source
// address, its unfinished handshakes counted with them, so a newer connection from it is closed
// as soon as it is accepted. So one host never takes what all other nodes share. IPv4 clients
// of an IPv6 listener count under their IPv4 address, which is also the source address the
// store keeps for the link and whose share of the receive budgets the link draws on. When the process is out of
// descriptors or memory, accepting pauses briefly and resumes.
class node_acceptor_t {
public:
    // Each unfinished handshake holds a descriptor and a 64 KiB input buffer for up to the
    // handshake deadline. 128 keeps a flood of idle connections to 8 MiB and well inside the
    // default limit of 1024 descriptors, and is far more than the handshakes that the nodes of
    // a network start at once (each takes a fraction of a second).
    static constexpr std::size_t max_unfinished_handshakes = 128;
    // Each link holds a descriptor, about 16 KiB while idle and up to its receive budget while
    // busy (the share of its source address and the store's pool of accepted links bound them
    // together). 1,024 downstream nodes per node is far beyond the networks served; more are
    // refused until some go.
    static constexpr std::size_t max_downstream_links = 1024;
    // What one host may take of the two figures above: the whole of them only by 16 hosts,
    // while a node that links once per uplink (or a few behind one NAT address) is never held.
    static constexpr std::size_t max_links_per_address = 64;
    static constexpr std::size_t max_unfinished_handshakes_per_address = 16;

    // Opens, binds and listens (an IPv6 endpoint also serves IPv4 clients), then accepts;
    // throws boost::system::system_error naming the step that failed.
    node_acceptor_t(boost::asio::io_context& io, server_handshake_t::credentials_getter_t credentials,
                    link_store_t& store, const boost::asio::ip::tcp::endpoint& endpoint,
                    std::chrono::milliseconds handshake_deadline = default_handshake_deadline,
                    std::size_t link_limit = max_downstream_links,
                    std::size_t links_per_address = max_links_per_address);
    node_acceptor_t(const node_acceptor_t&) = delete;
    node_acceptor_t& operator=(const node_acceptor_t&) = delete;

    // The endpoint the listening socket is bound to, asked of the system.
    boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
    struct pending_t {
        pending_t(boost::asio::io_context& io, const boost::asio::ip::address& from) : source(from), deadline(io) {}

        boost::asio::ip::address source;
        util::callback_wrapper_t token;
        boost::asio::steady_timer deadline;
        std::unique_ptr<server_handshake_t> handshake;
    };
    using pending_list_t = std::list<pending_t>;

    void accept_next();
    void on_accept(const boost::system::error_code& error);
    void refuse_accepted();
    void close_accepted();
    // The links of other nodes in the store have reached the limit.
    bool link_limit_reached() const { return store_.accepted_links() >= link_limit_; }
    std::size_t unfinished_handshakes_from(const boost::asio::ip::address& source) const;
    // Why a connection from the source is refused; none when it may run its handshake.
    std::optional<std::string> accept_refusal(const boost::asio::ip::address& source) const;
    void report_link_limit(const boost::asio::ip::tcp::endpoint& peer);
    // At most one line per interval of `reports`, with the count held back since the last.
    static void report_refusal(util::report_throttle_t& reports, const boost::asio::ip::tcp::endpoint& peer,
                               const std::string& reason);
    void on_handshake_result(pending_list_t::iterator entry, const boost::asio::ip::tcp::endpoint& peer,
                             std::exception_ptr error, node_id_t client, std::unique_ptr<link_t> link);

    util::callback_wrapper_t token_;
    boost::asio::io_context& io_;
    server_handshake_t::credentials_getter_t credentials_;
    link_store_t& store_;
    std::chrono::milliseconds handshake_deadline_;
    std::size_t link_limit_;
    std::size_t links_per_address_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint peer_;
    boost::asio::ip::tcp::socket socket_;
    pending_list_t pending_;
    io::accept_pause_t pause_;
    util::report_throttle_t refusal_reports_{std::chrono::seconds(10)};
    util::report_throttle_t link_limit_reports_{std::chrono::seconds(10)};
    util::report_throttle_t address_share_reports_{std::chrono::seconds(10)};
};

// The address a client of this endpoint counts under: IPv4 for an IPv4-mapped IPv6 address.
boost::asio::ip::address source_address_of(const boost::asio::ip::tcp::endpoint& peer);

// Errors that accept reports for one connection that went wrong before it was taken (Linux
// passes the new connection's pending network errors on): the next accept may well succeed.
bool accept_error_is_transient(const boost::system::error_code& error);

}  // namespace tn::link
