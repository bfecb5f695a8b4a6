// discovery-probe respond <udp port> <listen address> <listen port>
//     answers probes for a node listener at that address and port until it is killed
// discovery-probe discover <udp port> <seconds> <own listen address> <own listen port>
//     sends sweeps of probes with the host's interfaces for that long and prints every
//     endpoint found once, in the order found, leaving out the own listener's endpoint

#include "tn/discovery/discovery.hpp"
#include "tn/discovery/network_interfaces.hpp"
#include "tn/discovery/own_endpoint_filter.hpp"
#include "tn/discovery/responder.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

boost::asio::ip::tcp::endpoint listener_of(const char* address, const char* port) {
    return {boost::asio::ip::make_address(address), boost::lexical_cast<std::uint16_t>(port)};
}

int respond(std::uint16_t udp_port, const boost::asio::ip::tcp::endpoint& listener) {
    boost::asio::io_context io;
    tn::discovery::responder_t responder(io, udp_port, listener);
    std::cout << "listening at " << responder.local_endpoint() << std::endl;
    io.run();
    return 0;
}

int discover(std::uint16_t udp_port, int seconds, const boost::asio::ip::tcp::endpoint& own) {
    boost::asio::io_context io;
    tn::discovery::discovery_t client(io, tn::discovery::get_broadcast_addresses, tn::discovery::get_ipv6_interfaces,
                                      udp_port);
    tn::discovery::own_endpoint_filter_t filter(own, tn::discovery::get_own_addresses);
    client.set_filter([&filter](const boost::asio::ip::tcp::endpoint& endpoint) { return filter(endpoint); });

    std::vector<boost::asio::ip::tcp::endpoint> found;
    int status = 0;
    const auto id = client.discover([&](std::exception_ptr error, boost::asio::ip::tcp::endpoint endpoint) {
        if (error) {
            std::cerr << "discovery failed: " << tn::util::exception_message(error) << std::endl;
            status = 1;
            io.stop();
            return;
        }
        if (std::find(found.begin(), found.end(), endpoint) == found.end()) {
            found.push_back(endpoint);
            std::cout << endpoint << std::endl;
        }
    });
    boost::asio::steady_timer limit(io, std::chrono::seconds(seconds));
    limit.async_wait([&](const boost::system::error_code&) {
        client.cancel(id);
        io.stop();
    });
    io.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "respond" && argc == 5) {
            return respond(boost::lexical_cast<std::uint16_t>(argv[2]), listener_of(argv[3], argv[4]));
        }
        if (mode == "discover" && argc == 6) {
            return discover(boost::lexical_cast<std::uint16_t>(argv[2]), boost::lexical_cast<int>(argv[3]),
                            listener_of(argv[4], argv[5]));
        }
        std::cerr << "usage: discovery-probe respond <udp port> <listen address> <listen port>\n"
                     "       discovery-probe discover <udp port> <seconds> <own listen address> <own listen port>\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "discovery-probe: " << e.what() << std::endl;
        return 1;
    }
}
