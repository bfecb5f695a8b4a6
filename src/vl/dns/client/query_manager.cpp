#include "vl/dns/client/query_manager.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace vl::dns::client {

namespace {

boost::system::error_code system_error(int value) { return {value, boost::system::system_category()}; }

}  // namespace

std::shared_ptr<query_manager_t> query_manager_t::make(boost::asio::io_context& io, const options_t& options) {
    return std::make_shared<query_manager_t>(io, options);
}

query_manager_t::query_manager_t(boost::asio::io_context& io, const options_t& options) : options_(options), io_(io) {}

void query_manager_t::set_config(const options_t& options) { options_ = options; }

bool query_manager_t::enabled(const boost::asio::ip::address& address) const {
    return address.is_v4() ? options_.ipv4_enabled : options_.ipv6_enabled;
}

void query_manager_t::finish(const std::shared_ptr<query_t>& query, const boost::system::error_code& error,
                             const handler_t& handler) {
    const boost::system::error_code outcome =
        error ? error : boost::system::error_code(static_cast<int>(query->response.rcode), error_category());
    boost::asio::post(io_, [handler, query, outcome] { handler(query, outcome); });
}

void query_manager_t::async_query(const std::shared_ptr<ns_set_t>& servers, const std::shared_ptr<query_t>& query,
                                  handler_t handler) {
    if (stopped_) {
        boost::asio::post(
            io_, [handler = std::move(handler), query] { handler(query, boost::asio::error::operation_aborted); });
        return;
    }
    if (!servers || servers->servers().empty()) {
        boost::asio::post(io_, [handler = std::move(handler), query] { handler(query, system_error(EINVAL)); });
        return;
    }
    ask_from(servers, servers->servers().begin(), query, std::move(handler));
}

void query_manager_t::ask_from(const std::shared_ptr<ns_set_t>& servers, iterator_t first,
                               const std::shared_ptr<query_t>& query, handler_t handler) {
    const auto end = servers->servers().end();
    auto next = std::next(first);
    while (next != end && !enabled(next->address())) {
        ++next;
    }
    ask_server(*first, query,
               [self = shared_from_this(), servers, next, query,
                handler = std::move(handler)](const boost::system::error_code& error) {
                   const bool usable = !error && query->response.rcode != rcode_t::server_failure;
                   if (usable || self->stopped_ || next == servers->servers().end()) {
                       self->finish(query, error, handler);
                       return;
                   }
                   self->ask_from(servers, next, query, handler);
               });
}

void query_manager_t::ask_server(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query,
                                 step_t step) {
    if (!enabled(server.address())) {
        step(system_error(ENOPROTOOPT));
        return;
    }
    std::shared_ptr<udp_socket_t> socket;
    try {
        socket = udp_socket_t::make(io_, server.protocol(), options_);
    } catch (const boost::system::system_error& error) {
        // Out of descriptors, say: this server fails, the next may be asked later.
        step(error.code());
        return;
    }
    const std::uint64_t serial = ++udp_sockets_made_;
    udp_open_.emplace(serial, socket);
    socket->async_query(server, query, 0,
                        [self = shared_from_this(), serial, server, step = std::move(step)](
                            const std::shared_ptr<query_t>& answered, const boost::system::error_code& error) {
                            self->udp_open_.erase(serial);
                            const bool truncated = !error && (answered->response.flags & flag::tc);
                            if (!truncated || !self->options_.tcp_fallback || self->stopped_) {
                                step(error);
                                return;
                            }
                            self->ask_over_tcp(server, answered, step);
                        });
}

void query_manager_t::ask_over_tcp(const boost::asio::ip::udp::endpoint& server, const std::shared_ptr<query_t>& query,
                                   step_t step) {
    if (!enabled(server.address())) {
        step(system_error(ENOPROTOOPT));
        return;
    }
    const auto connection = connection_to({server.address(), server.port()});
    connection->async_query(query, [step = std::move(step)](const std::shared_ptr<query_t>&,
                                                            const boost::system::error_code& error) { step(error); });
}

std::shared_ptr<tcp_socket_t> query_manager_t::connection_to(const boost::asio::ip::tcp::endpoint& server) {
    auto& pool = tcp_pools_[server.address().is_v6()];
    const auto found = pool.find(server);
    if (found != pool.end()) {
        return found->second;
    }
    if (pool.size() > options_.tcp_connections_per_family) {
        for (auto i = pool.begin(); i != pool.end(); ++i) {
            if (!i->second->is_open()) {
                pool.erase(i);
                break;
            }
        }
    }
    if (pool.size() > options_.tcp_connections_per_family) {
        const auto evicted = std::next(pool.begin(), static_cast<std::ptrdiff_t>(std::rand() % pool.size()));
        evicted->second->close();
        pool.erase(evicted);
    }
    auto connection = tcp_socket_t::make(io_, server, options_);
    pool.emplace(server, connection);
    return connection;
}

void query_manager_t::stop() {
    stopped_ = true;
    auto udp_open = std::move(udp_open_);
    udp_open_.clear();
    for (auto& [serial, weak] : udp_open) {
        if (const auto socket = weak.lock()) {
            socket->close();
        }
    }
    for (auto& pool : tcp_pools_) {
        for (auto& [server, connection] : pool) {
            connection->close();
        }
        pool.clear();
    }
}

}  // namespace vl::dns::client
