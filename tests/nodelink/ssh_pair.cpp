/*
 * Builds both ends of an SSH connection in one process and returns once their handshakes are over.
 * Two connected loopback sockets each go to a transport creator in its own role, and the loop is
 * run here until both completion callbacks have filled their slots. The two ends talk to each
 * other through the one io_context, so both handshakes must be started before the loop runs. A
 * failed or stalled handshake leaves as an exception.
 */
#include "ssh_pair.hpp"

#include "support/rsa_factories.hpp"

#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace vl::ssh::transport;
namespace util = vl::ssh::util;
using tcp = boost::asio::ip::tcp;

// The key is generated on the first call and shared by later ones, so RSA generation is paid for
// once per process.
std::shared_ptr<util::scoped_rsa_t> host_key() {
    static const std::shared_ptr<util::scoped_rsa_t> key = std::make_shared<util::scoped_rsa_t>(generate_rsa_key());
    return key;
}

}  // namespace

ssh_pair_t make_ssh_pair(boost::asio::io_context& io) {
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so the blocking
    // connect below completes before accept is called on the same thread.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client_socket(io);
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket = acceptor.accept();

    std::unique_ptr<transport_layer_t> client_transport;
    std::unique_ptr<transport_layer_t> server_transport;
    int done = 0;
    // The callbacks hold references to locals of this function, which is why the loop runs before
    // it returns. A throw in a callback passes through run_one_for to the caller.
    const auto keep = [&done](std::unique_ptr<transport_layer_t>& slot) {
        return [&done, &slot](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
            if (error != nullptr) {
                throw std::runtime_error(std::string("SSH handshake failed: ") + error->what());
            }
            slot = std::move(transport);
            ++done;
        };
    };
    transport_layer_creator_t client_creator(io);
    transport_layer_creator_t server_creator(io);
    client_creator.create_transport_layer(std::make_unique<vl::ssh::io::socket_impl_t>(std::move(client_socket)),
                                          transport_layer_creator_t::role_t::client, trusting_client_factories(),
                                          keep(client_transport));
    const std::shared_ptr<util::scoped_rsa_t> rsa = host_key();
    server_creator.create_transport_layer(std::make_unique<vl::ssh::io::socket_impl_t>(std::move(server_socket)),
                                          transport_layer_creator_t::role_t::server, rsa_server_factories(io, rsa),
                                          keep(server_transport));
    // Ten seconds is the longest wait for one handler, not for the whole handshake.
    while (done < 2 && io.run_one_for(std::chrono::seconds(10))) {
    }
    if (done < 2) {
        throw std::runtime_error("SSH handshake did not finish");
    }
    return {std::make_unique<vl::ssh::connection::connection_t>(io, std::move(client_transport)),
            std::make_unique<vl::ssh::connection::connection_t>(io, std::move(server_transport))};
}
