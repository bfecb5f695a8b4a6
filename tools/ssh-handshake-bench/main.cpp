// Connect-to-service-accept time of the library's client: connects to a server N times with
// diffie-hellman-group14-sha1 and ssh-rsa and prints each time in milliseconds, one a line.
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/cipher/registration.hpp"
#include "vl/ssh/transport/compressor/none.hpp"
#include "vl/ssh/transport/kex_algo/dh_groupx_sha1.hpp"
#include "vl/ssh/transport/mac/registration.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <iostream>
#include <string>

namespace {

using namespace vl::ssh::transport;

// The benchmark measures time, not trust: any host key is accepted.
class any_key_t : public vl::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    // Answers at once, from inside the call: no error, and the key accepted.
    void check(const vl::ssh::util::scoped_rsa_t&,
               vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        handler(nullptr, true);
    }
};

// Offers one algorithm of each kind, so the negotiation can end in one way only and the runs stay
// comparable. main passes the function itself, and each call builds a new factory.
std::shared_ptr<algo_factory_t> group14_rsa_factory() {
    auto factory = std::make_shared<algo_factory_client_t>();
    cipher::add_aes_ctr(*factory, cipher::aes_type_t::aes_128);
    mac::add_hmac_sha1(*factory, mac::hmac_sha1_t::digest_size_t::full);
    compressor::add_none(*factory);
    kex_algo::client::add_dh_groupx_sha1(*factory, kex_algo::dh_groupx_sha1_t::group_t::group14);
    factory->add_hostkey_algo("ssh-rsa", [] {
        return std::make_unique<vl::ssh::hostkey_signature_verifier::ssh_rsa_t>(std::make_unique<any_key_t>());
    });
    return factory;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ssh-handshake-bench PORT COUNT" << std::endl;
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    const int count = std::stoi(argv[2]);
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < count; ++i) {
        // Started before the TCP connect, so the printed time includes it.
        const auto start = std::chrono::steady_clock::now();
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(server);
        transport_layer_creator_t creator(io);
        std::unique_ptr<transport_layer_t> transport;
        bool done = false;
        creator.create_transport_layer(std::make_unique<vl::ssh::io::socket_impl_t>(std::move(socket)),
                                       transport_layer_creator_t::role_t::client, group14_rsa_factory,
                                       [&](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> t) {
                                           if (error) {
                                               std::cerr << "handshake failed: " << error->what() << std::endl;
                                               std::exit(1);
                                           }
                                           // Moved out of the callback to keep the connection up
                                           // until the time has been taken.
                                           transport = std::move(t);
                                           done = true;
                                       });
        // Once an io_context has run out of work it counts as stopped, and run_one() would return
        // 0 at once without this restart.
        io.restart();
        // run_one() blocks until a handler has run and returns 0 when no work is left. The loop
        // thus also ends if the handshake stalls with nothing pending, which the test of `done`
        // below tells apart.
        while (!done && io.run_one() != 0) {
        }
        if (!done) {
            std::cerr << "handshake did not finish" << std::endl;
            return 1;
        }
        // Taken before the transport is closed, so the teardown is not counted.
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        std::cout << elapsed.count() << std::endl;
        transport.reset();  // DISCONNECT, then the socket closes
        // The wait may have left the context stopped, so it is restarted before poll(). poll()
        // runs the handlers that are ready without blocking, which keeps them out of the next
        // connection's time.
        io.restart();
        io.poll();
    }
    return 0;
}
