// node-link-bench [COLD_ROUNDS [WARM_ROUNDS [IDLE_LINKS]]]
// Node links on loopback between this process (connector side) and a forked child (acceptor
// side): cold channel-open latency (TCP connect, SSH handshake and node-id exchange, then a
// confirmed channel), warm channel-open latency on one existing link, and the resident memory
// that idle links cost on each side.

#include "tn/link/link_store.hpp"
#include "tn/link/node_acceptor.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using tcp = boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using tn::link::link_t;
const std::string channel_type = "bench@tarnd.example";

class ignore_channel_t : public link_t::channel_delegate_t {
public:
    void on_message(boost::asio::const_buffer) override {}
    void on_closed(std::exception_ptr) override {}
};

// Accepts every channel of the bench type on one link.
class accept_all_t : public link_t::channel_acceptor_delegate_t {
public:
    explicit accept_all_t(link_t& link) : link_(link) {}
    void on_channel_request(const std::string&, boost::asio::const_buffer,
                            link_t::incoming_channel_t request) override {
        link_.accept_channel(request, "", &sink_);
    }

private:
    link_t& link_;
    ignore_channel_t sink_;
};

[[noreturn]] void serve(int port_pipe) {
    boost::asio::io_context io;
    tn::link::link_store_t store(io);
    std::list<accept_all_t> acceptors;
    store.new_link.connect([&](tn::link::link_store_t::iterator position) {
        link_t& link = position->second->link();
        link.register_channel_acceptor(channel_type, &acceptors.emplace_back(link));
    });
    auto credentials = std::make_shared<tn::link::server_handshake_t::credentials_t>();
    credentials->own_id = tn::link::node_id_t(5);
    credentials->rsa_key = std::make_shared<tn::pki::x509::private_key_t>(EVP_RSA_gen(2048));
    tn::link::node_acceptor_t acceptor(io, [credentials] { return credentials; }, store,
                                       {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = acceptor.local_endpoint().port();
    if (write(port_pipe, &port, sizeof port) != sizeof port) {
        std::_Exit(1);
    }
    close(port_pipe);
    io.run();
    std::_Exit(0);
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (!done()) {
        if (clock_type::now() > deadline) {
            throw std::runtime_error("timed out");
        }
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds(100));
    }
}

std::shared_ptr<const tn::link::client_handshake_t::credentials_t> client_credentials(std::uint32_t id) {
    auto record = std::make_shared<tn::link::client_handshake_t::credentials_t>();
    record->own_id = tn::link::node_id_t(id);
    return record;
}

// Requests one channel and waits for its confirmation; returns the open channel.
link_t::channel_iterator open_channel(boost::asio::io_context& io, link_t& link, ignore_channel_t& sink) {
    bool done = false;
    link_t::channel_iterator opened;
    link.request_channel(channel_type, "", &sink,
                         [&](std::exception_ptr error, boost::asio::const_buffer, link_t::channel_iterator channel) {
                             if (error) {
                                 throw std::runtime_error("channel refused: " + tn::util::exception_message(error));
                             }
                             opened = channel;
                             done = true;
                         });
    run_until(io, [&] { return done; });
    return opened;
}

tn::link::link_store_t::iterator connect(boost::asio::io_context& io, tn::link::node_connector_t& connector,
                                         const tcp::endpoint& server) {
    bool done = false;
    tn::link::link_store_t::iterator linked;
    connector.connect(server, [&](std::exception_ptr error, tn::link::link_store_t::iterator link) {
        if (error) {
            throw std::runtime_error("connect: " + tn::util::exception_message(error));
        }
        linked = link;
        done = true;
    });
    run_until(io, [&] { return done; });
    return linked;
}

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-34s n=%zu  median %.3f ms  p10 %.3f ms  p90 %.3f ms  min %.3f ms\n", what, samples.size(), at(0.5),
                at(0.1), at(0.9), samples.front());
}

double elapsed_ms(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int cold_rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    const int warm_rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int idle_links = argc > 3 ? std::atoi(argv[3]) : 200;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        serve(pipe_ends[1]);
    }
    close(pipe_ends[1]);
    unsigned short port = 0;
    if (read(pipe_ends[0], &port, sizeof port) != sizeof port) {
        std::cerr << "the acceptor did not start\n";
        return 1;
    }
    const tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    int status = 0;
    try {
        boost::asio::io_context io;
        ignore_channel_t sink;

        std::vector<double> cold;
        for (int i = 0; i < cold_rounds; ++i) {
            tn::link::link_store_t store(io);
            tn::link::node_connector_t connector(io, client_credentials(100 + i), store);
            const auto start = clock_type::now();
            const auto linked = connect(io, connector, server);
            open_channel(io, linked->second->link(), sink);
            cold.push_back(elapsed_ms(start));
        }
        report("cold channel open (new link)", cold);

        tn::link::link_store_t store(io);
        tn::link::node_connector_t connector(io, client_credentials(7), store);
        link_t& link = connect(io, connector, server)->second->link();
        std::vector<double> warm;
        for (int i = 0; i < warm_rounds; ++i) {
            const auto start = clock_type::now();
            const auto channel = open_channel(io, link, sink);
            warm.push_back(elapsed_ms(start));
            link.close_channel(channel);
        }
        report("warm channel open (existing link)", warm);

        // Settle, then many idle links, each made by a connector of its own.
        const auto settle = [&io] {
            const auto until = clock_type::now() + std::chrono::milliseconds(1500);
            run_until(io, [&] { return clock_type::now() >= until; });
        };
        settle();
        const long own_before = rss_kib(getpid());
        const long server_before = rss_kib(child);
        std::list<tn::link::node_connector_t> connectors;
        for (int i = 0; i < idle_links; ++i) {
            connect(io, connectors.emplace_back(io, client_credentials(1000 + i), store), server);
        }
        settle();
        const long own_after = rss_kib(getpid());
        const long server_after = rss_kib(child);
        std::printf("idle links: %d; connector side RSS %ld -> %ld KiB (%.1f KiB per link); acceptor side RSS "
                    "%ld -> %ld KiB (%.1f KiB per link)\n",
                    idle_links, own_before, own_after, double(own_after - own_before) / idle_links, server_before,
                    server_after, double(server_after - server_before) / idle_links);
    } catch (const std::exception& e) {
        std::cerr << "node-link-bench: " << e.what() << '\n';
        status = 1;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return status;
}
