#pragma once

#include "tn/link/client_handshake.hpp"
#include "tn/link/server_handshake.hpp"
#include "tn/pki/x509/private_key.hpp"
#include "tn/util/log.hpp"
#include "vl/ssh/util/gost_engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace handshake_test {

// Keys and certificates made with the openssl command line by fixtures/make_handshake_fixtures.sh.
std::string fixture(const std::string& name);
std::vector<char> read_file(const std::string& path);
std::shared_ptr<tn::pki::x509::private_key_t> load_key(const std::string& name);

// The GOST engine, loaded for the whole test program.
void load_gost_engine();

using server_credentials_t = tn::link::server_handshake_t::credentials_t;
using client_credentials_t = tn::link::client_handshake_t::credentials_t;

template <typename Record>
std::function<std::shared_ptr<const Record>()> getter_of(std::shared_ptr<const Record> record) {
    return [record] { return record; };
}

// What a handshake reported.
struct result_t {
    bool done = false;
    std::exception_ptr error;
    tn::link::node_id_t peer;
    std::unique_ptr<tn::link::link_t> link;

    std::string text() const;
};

// Runs the event loop until `done` or the time is up; false on timeout.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// A connected pair of loopback TCP sockets: (client end, server end).
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socket_pair(boost::asio::io_context& io);

// One client handshake against one server handshake over loopback, both run to their result.
struct pair_result_t {
    result_t client;
    result_t server;
};
pair_result_t run_handshakes(boost::asio::io_context& io, std::shared_ptr<const client_credentials_t> client,
                             std::shared_ptr<const server_credentials_t> server);

// Every line of the daemon's log while it lives.
class log_capture_t {
public:
    log_capture_t();
    ~log_capture_t();
    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(const std::string& part) const;
    int count(const std::string& part) const;
    std::string dump() const;
    void clear_for_test() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

}  // namespace handshake_test
