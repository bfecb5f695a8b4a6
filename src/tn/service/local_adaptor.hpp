#pragma once

#include "tn/io/local_acceptor.hpp"
#include "tn/service/local_endpoint.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <utility>

namespace tn::service {

// What an adaptor of the suite's local clients is made of: a local endpoint that follows the
// adaptor's socket path, and a client set (`clients_t`) that is handed every accepted
// connection, framed as length-prefixed messages, and names and counts it. The set is built
// after the endpoint and destroyed before it, so the clients still connected leave (counted
// out by the set) before the listener closes.
template <typename clients_t>
class local_adaptor_t : public io::local_acceptor_t::delegate_t {
public:
    local_adaptor_t(const local_adaptor_t&) = delete;
    local_adaptor_t& operator=(const local_adaptor_t&) = delete;

protected:
    // Listens nowhere yet; the client set is built from the event loop and `client_args`.
    template <typename... client_args_t>
    local_adaptor_t(boost::asio::io_context& io, std::string log_prefix, client_args_t&&... client_args)
        : endpoint_(*this, io, std::move(log_prefix)), clients_(io, std::forward<client_args_t>(client_args)...) {}
    ~local_adaptor_t() override = default;

    local_endpoint_t endpoint_;

private:
    void on_accept(io::local_acceptor_t::socket_t client) final {
        clients_.add_client(local_client_stream(std::move(client)));
    }

    clients_t clients_;
};

}  // namespace tn::service
