// KEXINIT and the Diffie-Hellman messages from the peer: the input is split into packets at
// each 0xff byte; the first goes to a server's key exchange as the client's KEXINIT, the rest
// follow as key-exchange packets. A second run feeds them to a client as the server's
// KEXINIT and KEXDH_REPLY. Protocol errors are expected; nothing else may go wrong.
#include "support/kex_fakes.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/role.hpp"
#include "vl/ssh/transport/kex_impl.hpp"

#include <cstdint>

namespace {

std::vector<std::string> split_packets(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> packets(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff && packets.size() < 8) {
            packets.emplace_back();
        } else {
            packets.back().push_back(static_cast<char>(data[i]));
        }
    }
    return packets;
}

std::shared_ptr<vl::ssh::transport::algo_factory_t> server_factory(boost::asio::io_context& io) {
    std::shared_ptr<vl::ssh::transport::algo_factory_server_t> factory =
        vl::ssh::transport::make_algo_factory_server(io, {});
    factory->add_hostkey_algo("ssh-rsa", [&io] { return std::make_unique<prefix_signer_t>(io); });
    return factory;
}

std::shared_ptr<vl::ssh::transport::algo_factory_t> client_factory() {
    std::shared_ptr<vl::ssh::transport::algo_factory_client_t> factory = vl::ssh::transport::make_algo_factory_client();
    factory->add_hostkey_algo("ssh-rsa", [] { return std::make_unique<prefix_verifier_t>(); });
    return factory;
}

void run(vl::ssh::role_t role, const std::vector<std::string>& packets) {
    boost::asio::io_context io;
    const bool server = role == vl::ssh::role_t::server;
    vl::ssh::transport::kex_impl_t kex(
        io, [&io, server] { return server ? server_factory(io) : client_factory(); }, role, "SSH-2.0-KORB_11.0",
        "SSH-2.0-peer");
    kex_recorder_t recorder;
    try {
        if (server) {
            kex.start_passive(&recorder, boost::asio::buffer(packets[0]));
        } else {
            kex.start_active(&recorder);
            kex.packet_received(boost::asio::buffer(packets[0]));
        }
        for (std::size_t i = 1; i < packets.size() && !recorder.keys && recorder.failures.empty(); ++i) {
            io.poll();
            kex.packet_received(boost::asio::buffer(packets[i]));
        }
        io.poll();
    } catch (const vl::ssh::exception_t&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packets = split_packets(data, size);
    run(vl::ssh::role_t::server, packets);
    run(vl::ssh::role_t::client, packets);
    return 0;
}
