#pragma once

// dnsmasq as the tests' real name server: started on a free loopback port with the
// records given, stopped (by its process id) when the object goes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <cstdint>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dnsmasq_detail {

// A port free for UDP and TCP on 127.0.0.1 at the moment of asking.
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 50; ++attempt) {
        boost::asio::ip::udp::socket udp(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const auto port = udp.local_endpoint().port();
        boost::system::error_code error;
        boost::asio::ip::tcp::acceptor tcp(io);
        tcp.open(boost::asio::ip::tcp::v4());
        tcp.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
        if (!error) {
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

// Whether something answers DNS on the port over TCP.
inline bool listening(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace dnsmasq_detail

class dnsmasq_t {
public:
    // `records`: dnsmasq options such as "--srv-host=..." and "--host-record=...". Every
    // name under example.test and big.test is answered locally (NXDOMAIN when unknown).
    explicit dnsmasq_t(const std::vector<std::string>& records);
    ~dnsmasq_t();
    dnsmasq_t(const dnsmasq_t&) = delete;
    dnsmasq_t& operator=(const dnsmasq_t&) = delete;

    boost::asio::ip::address address() const { return boost::asio::ip::make_address("127.0.0.1"); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// The records the engine and benchmark tests ask for: two SRV targets of _x._tcp.example.test
// with their addresses, and 30 SRV records of _x._tcp.big.test, too many for 512 bytes.
std::vector<std::string> example_records();

inline dnsmasq_t::dnsmasq_t(const std::vector<std::string>& records) {
    port_ = dnsmasq_detail::free_port();
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=",
                                     "--user=root",
                                     "--local=/example.test/",
                                     "--local=/big.test/",
                                     "--dns-forward-max=1000"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::execvp("dnsmasq", argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 2400 && !dnsmasq_detail::listening(port_); ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("dnsmasq ended at start (is dnsmasq-base installed?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

inline dnsmasq_t::~dnsmasq_t() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

inline std::vector<std::string> example_records() {
    std::vector<std::string> records = {
        "--srv-host=_x._tcp.example.test,node1.example.test,4000,10,60",
        "--srv-host=_x._tcp.example.test,node2.example.test,4001,20,40",
        "--host-record=node1.example.test,127.0.0.2",
        "--host-record=node2.example.test,127.0.0.3,::1",
        "--txt-record=txt.example.test,v=1",
    };
    const std::string long_label(45, 'n');
    for (int i = 1; i <= 30; ++i) {
        records.push_back("--srv-host=_x._tcp.big.test,node" + std::to_string(i) + "." + long_label +
                          ".big.test,4000,10," + std::to_string(i));
    }
    return records;
}
