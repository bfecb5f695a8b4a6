#pragma once

#include "vl/dns/client/ns_set.hpp"
#include "vl/dns/client/options.hpp"
#include "vl/dns/client/query.hpp"
#include "vl/dns/client/tcp_socket.hpp"
#include "vl/dns/client/udp_socket.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace vl::dns::client {

// The entry point of the query engine: asks the servers of a set one after the other, in
// the set's order, over UDP, asks again over TCP when a reply is truncated, moves on to the
// next server on any failure and on SERVFAIL, and calls the caller's handler once, always
// through the event loop, with the query and the outcome (the response code of the answer
// as an error of the DNS category, so NXDOMAIN and REFUSED end the walk).
//
// Each question to a server goes out from a UDP socket of its own, so from a source port
// the system picks afresh; the socket is closed once the question is answered. TCP
// connections are pooled per address family. Always held by std::shared_ptr: every
// question in flight holds the manager. Single-threaded on the event loop.
class query_manager_t : public std::enable_shared_from_this<query_manager_t> {
public:
    static std::shared_ptr<query_manager_t> make(boost::asio::io_context& io, const options_t& options);

    query_manager_t(boost::asio::io_context& io, const options_t& options);

    // Sockets and connections made from now on take the new options; those open keep theirs.
    void set_config(const options_t& options);

    // An empty (or null) set fails with EINVAL; after `stop` every question fails with
    // operation-aborted.
    void async_query(const std::shared_ptr<ns_set_t>& servers, const std::shared_ptr<query_t>& query,
                     handler_t handler);

    // Closes every socket and connection, so every question in flight fails at once with
    // operation-aborted instead of moving on to its next server; no socket is opened
    // afterwards. Runs once: the manager stays stopped.
    void stop();

    // What is open (for tests).
    std::size_t udp_sockets_open() const { return udp_open_.size(); }
    std::size_t tcp_pool_size(bool v6) const { return tcp_pools_[v6].size(); }

private:
    using iterator_t = ns_set_t::servers_t::const_iterator;
    using step_t = std::function<void(const boost::system::error_code&)>;
    using pool_t = std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<tcp_socket_t>, endpoint_less_t>;

    bool enabled(const boost::asio::ip::address& address) const;
    void ask_from(const std::shared_ptr<ns_set_t>& servers, iterator_t first, const std::shared_ptr<query_t>& query,
                  handler_t handler);
    void ask_server(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query, step_t step);
    void ask_over_tcp(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query, step_t step);
    std::shared_ptr<tcp_socket_t> connection_to(const boost::asio::ip::tcp::endpoint& server);
    void finish(const std::shared_ptr<query_t>& query, const boost::system::error_code& error,
                const handler_t& handler);

    options_t options_;
    boost::asio::io_context& io_;
    std::map<std::uint64_t, std::weak_ptr<udp_socket_t>> udp_open_;
    std::uint64_t udp_sockets_made_ = 0;
    pool_t tcp_pools_[2];  // IPv4, IPv6
    bool stopped_ = false;
};

}  // namespace vl::dns::client
