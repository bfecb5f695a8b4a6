// Bulk throughput of one channel between our client and our server, and the memory an idle
// authenticated connection costs the server. tools/ssh-bulk-bench/run.sh compares the figures
// with OpenSSH's in the same run.
//   ssh-bulk-bench server --port P --rsa HOSTKEY --authorized KEYS [--window BYTES]
//   ssh-bulk-bench client --port P --key USERKEY --cipher C --mac M --bytes N
//   ssh-bulk-bench idle --port P --key USERKEY --count N   (holds N connections until stdin ends)
#include "algorithms.hpp"
#include "user_keys.hpp"

#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"
#include "vl/ssh/userauth/client/auth.hpp"
#include "vl/ssh/userauth/client/auth_method/none.hpp"
#include "vl/ssh/userauth/client/auth_method/publickey.hpp"
#include "vl/ssh/userauth/server/auth.hpp"
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/program_options.hpp>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <list>
#include <memory>

namespace {

namespace asio = boost::asio;
using namespace vl::ssh;
using connection::channel_t;
using connection::connection_t;
using transport::transport_layer_creator_t;
using transport::transport_layer_t;

// Three roles share one program: a server that reads channel data and drops it, a client that
// writes a set number of bytes through one channel and prints the rate, and an idle role that
// holds many authenticated connections. Each role runs one io_context on one thread, and each step
// starts from the completion of the step before it: socket, transport layer, authentication,
// connection, channel. The transport layer is handed along that chain by unique_ptr and ends up in
// the connection_t. main fills the options once, and they outlive the sinks and clients that keep
// references to them.
struct options_t {
    std::string role;
    unsigned short port = 0;
    std::string rsa_key;
    std::string authorized;
    std::string user_key;
    algorithm_choice_t algorithms;
    // 2^30 = 1073741824 bytes still fits the int in which the shift is computed; a default of 1 <<
    // 31 would not.
    std::size_t bytes = 1 << 30;
    unsigned count = 100;
    std::uint32_t window = connection::channel_params_t::default_window_size;
};

// Server side of one connection: authentication, then every "session" channel is read and
// its bytes dropped; the channel request "done" is answered once everything before it arrived.
class sink_t : public userauth::server::auth_t::delegate_t,
               public connection_t::delegate_t,
               public channel_t::request_handler_t {
public:
    // Only begins the handshake. The callbacks capture `this`, so the object must keep its address
    // for as long as they can run.
    sink_t(asio::io_context& io, const options_t& options, const server_host_keys_t& keys, asio::ip::tcp::socket socket)
        : io_(io), options_(options), creator_(io), auth_(io) {
        // The methods are filled in before auth_ starts, because auth_ reaches them through
        // auth_method_factory(). The authorized keys file is read again for each connection.
        userauth::server::auth_method::add_publickey(methods_, io, load_authorized_keys(options.authorized),
                                                     "ssh-connection");
        creator_.create_transport_layer(
            std::make_unique<io::socket_impl_t>(std::move(socket)), transport_layer_creator_t::role_t::server,
            [&io, &options, &keys] { return make_server_factory(io, options.algorithms, keys); },
            [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                // A failed handshake ends this connection only: nothing more is started, and the
                // accept loop goes on.
                if (!error) {
                    auth_.start(std::move(transport), this);
                }
            });
    }

    userauth::server::auth_method_factory_t& auth_method_factory() override { return methods_; }
    bool reject_new_context(const userauth::server::auth_context_t&, const userauth::server::auth_context_t&) override {
        return false;
    }
    // The transport comes back with the failure and goes into a new start(), so the client can try
    // again over the same connection.
    void auth_failed(const userauth::server::auth_context_t&, bool, std::unique_ptr<transport_layer_t> t) override {
        auth_.start(std::move(t), this);
    }
    bool needs_more(const userauth::server::auth_context_t&) override { return false; }
    // From here the transport belongs to connection_, which reports channels and requests to this
    // same object.
    void auth_succeeded(const userauth::server::auth_context_t&, std::unique_ptr<transport_layer_t> t) override {
        connection_ = std::make_unique<connection_t>(io_, std::move(t));
        connection_->start(this);
    }
    void auth_error(const boost::system::error_code&) override {}

    // channel_ has room for one channel, which suits client_t: it opens one per connection.
    void channel_open_requested(const std::string&, asio::const_buffer,
                                connection_t::channel_open_responder_t responder) override {
        connection::channel_params_t local;
        // The window limits how many bytes the client may have under way before the server grants
        // more, so throughput cannot exceed window / round trip. With 196608 bytes and a round
        // trip of 1 ms that is about 197 MB/s. It is set before the responder call, which passes
        // it on with the acceptance.
        local.set_window_size(options_.window);
        // Reason 0 accepts the channel; client_t takes any other value as a refusal.
        channel_ = responder(0, "", "", local);
        channel_->set_request_handler(this);
        read();
    }
    void global_request_received(const std::string&, asio::const_buffer,
                                 connection_t::global_request_responder_t responder) override {
        responder(false, "");
    }
    void failed(const boost::system::error_code&) override {}

    // The client stops its clock on this reply. The request's name is not looked at, and `reply`
    // is tested first because it may be empty.
    void on_request(const std::string&, asio::const_buffer, channel_t::reply_handler_t reply) override {
        if (reply) {
            reply(true);
        }
    }
    void on_closed(const boost::system::error_code&) override {}

private:
    // Keeps one read outstanding: each completion starts the next, which overwrites buffer_. An
    // error, the end of the data included, ends the chain.
    void read() {
        channel_->async_read_some(asio::buffer(buffer_), [this](const boost::system::error_code& error, std::size_t) {
            if (!error) {
                read();
            }
        });
    }

    asio::io_context& io_;
    const options_t& options_;
    transport_layer_creator_t creator_;
    // Declared before auth_, which uses it, so it is destroyed after auth_.
    userauth::server::auth_method_factory_impl_t methods_;
    userauth::server::auth_t auth_;
    std::unique_ptr<connection_t> connection_;
    // Declared after connection_, so the channel is destroyed before the connection it runs over.
    std::unique_ptr<channel_t> channel_;
    // A member rather than a local of read(), since the data arrives after read() has returned.
    std::array<char, 65536> buffer_{};
};

// Client side: connects, authenticates by public key and opens one "session" channel.
class client_t : public connection_t::delegate_t {
public:
    // `ready` is called once the channel is open and gets the client as its argument, so the
    // caller need not name an object that is still being constructed.
    client_t(asio::io_context& io, const options_t& options, std::function<void(client_t&)> ready)
        : io_(io), options_(options), creator_(io), auth_(io), ready_(std::move(ready)) {
        asio::ip::tcp::socket socket(io);
        // This connect blocks and throws on failure. In the idle role the TCP connections are
        // therefore made one after another, before io.run() is entered.
        socket.connect({asio::ip::make_address("127.0.0.1"), options.port});
        creator_.create_transport_layer(
            std::make_unique<io::socket_impl_t>(std::move(socket)), transport_layer_creator_t::role_t::client,
            [&options] { return make_client_factory(options.algorithms); },
            [this](const exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                if (error) {
                    // Exceptions thrown in completion handlers leave through io.run() and reach
                    // the catch in main, which prints them and returns 1.
                    throw std::runtime_error(std::string("handshake failed: ") + error->what());
                }
                authenticate(std::move(transport));
            });
    }

    // Valid from the call of `ready` on; before that channel_ is null.
    channel_t& channel() { return *channel_; }
    connection_t& connection() { return *connection_; }

    void channel_open_requested(const std::string&, asio::const_buffer,
                                connection_t::channel_open_responder_t responder) override {
        // A nonzero reason refuses the channel: the client only opens channels and takes none from
        // the server.
        responder(1, "", "", {});
    }
    void global_request_received(const std::string&, asio::const_buffer,
                                 connection_t::global_request_responder_t responder) override {
        responder(false, "");
    }
    // A lost connection ends the whole run here, while sink_t ignores it so that the server
    // outlives its clients.
    void failed(const boost::system::error_code& error) override {
        throw std::runtime_error("connection failed: " + error.message());
    }

private:
    // The service name must be the one the server registered its public key method for,
    // "ssh-connection".
    void authenticate(std::unique_ptr<transport_layer_t> transport) {
        auth_.authenticate(
            std::move(transport),
            std::make_unique<userauth::client::auth_method::publickey_t>(load_user_key(io_, options_.user_key)),
            "tarnd", "ssh-connection",
            [this](const boost::system::error_code& error, userauth::client::auth_t::auth_result_t result,
                   std::set<std::string>, std::unique_ptr<transport_layer_t> authenticated) {
                // Both are tested: `error` tells of a failure on the way, while `result` can say
                // that the server did not accept the key.
                if (error || result != userauth::client::auth_t::auth_result_t::succeeded) {
                    throw std::runtime_error("authentication failed");
                }
                connection_ = std::make_unique<connection_t>(io_, std::move(authenticated));
                connection_->start(this);
                connection_->open_channel(
                    {"session", "", {}},
                    [this](std::uint32_t reason, std::string, asio::const_buffer, std::unique_ptr<channel_t> c) {
                        if (reason != 0) {
                            throw std::runtime_error("channel refused");
                        }
                        // Stored before ready_ is called, because ready_ uses it through
                        // channel().
                        channel_ = std::move(c);
                        ready_(*this);
                    });
            });
    }

    asio::io_context& io_;
    const options_t& options_;
    transport_layer_creator_t creator_;
    userauth::client::auth_t auth_;
    std::function<void(client_t&)> ready_;
    std::unique_ptr<connection_t> connection_;
    std::unique_ptr<channel_t> channel_;
};

int run_server(const options_t& options) {
    asio::io_context io;
    const server_host_keys_t keys = load_host_keys(options.rsa_key, "");
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), options.port});
    // With port 0, the default, the system picks a free port, so the port is read back from the
    // acceptor. std::endl flushes the line, so a script reading a pipe sees it at once.
    std::cout << "listening on port " << acceptor.local_endpoint().port() << std::endl;
    // A list keeps its elements in place as it grows. A vector would have to move sinks whose
    // address is held by pending callbacks.
    std::list<sink_t> sinks;
    // The function captures itself by reference to queue the next accept. The pending accept is
    // also what keeps io.run() from returning while no client is connected.
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
            if (!error) {
                sinks.emplace_back(io, options, keys, std::move(socket));
                accept();
            }
        });
    };
    accept();
    io.run();
    return 0;
}

// User plus system time of the whole process. Seconds and microseconds are added apart: 1.9 s and
// 0.3 s give 1 + 1200000 / 1e6 = 2.2.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run_client(const options_t& options) {
    asio::io_context io;
    // The same block serves every write. It must outlive the pending write, which it does as a
    // local of the function that calls io.run().
    const std::string block(1 << 20, 'b');
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point start;
    double cpu_start = 0;
    std::function<void(client_t&)> send_more = [&](client_t& client) {
        // Reached after the last write has completed, or at once with --bytes 0.
        if (sent >= options.bytes) {
            // A completed write says only that the bytes were taken on this side; they may still
            // be under way. The answer to a request sent after them shows that the server has got
            // that far, so the clock stops there.
            client.channel().send_request("done", "", [&](bool) {
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // The rate is in units of 10^6 bytes: 1073741824 bytes in 2 s print as about
                // 536.87.
                std::cout << "bytes " << sent << " seconds " << seconds << " mb_per_s " << sent / seconds / 1e6
                          << " client_cpu_s " << cpu_seconds() - cpu_start << std::endl;
                // Ends the connection, so that io.run() runs out of work and returns.
                client.connection().disconnect(vl::ssh::reason_code(vl::ssh::disconnect_reason_t::by_application), "");
            });
            return;
        }
        // The last write may be shorter: --bytes 1500000 gives writes of 1048576 and 451424 bytes.
        const std::size_t n = std::min(block.size(), options.bytes - sent);
        // async_write repeats partial writes until all n bytes are taken, so `sent` can grow by n.
        // n is captured by value because this call returns before the handler runs.
        asio::async_write(client.channel(), asio::buffer(block.data(), n),
                          [&, n](const boost::system::error_code& error, std::size_t) {
                              if (error) {
                                  throw std::runtime_error("write failed: " + error.message());
                              }
                              sent += n;
                              send_more(client);
                          });
    };
    // Both clocks start once the channel is open, which leaves the handshake and authentication
    // out of the figures.
    client_t client(io, options, [&](client_t& ready) {
        start = std::chrono::steady_clock::now();
        cpu_start = cpu_seconds();
        send_more(ready);
    });
    io.run();
    return 0;
}

int run_idle(const options_t& options) {
    asio::io_context io;
    std::list<client_t> clients;
    unsigned ready = 0;
    for (unsigned i = 0; i < options.count; ++i) {
        clients.emplace_back(io, options, [&](client_t&) {
            // Printed once, when the last connection has its channel open, so that a script knows
            // when to measure the server.
            if (++ready == options.count) {
                std::cout << "ready " << ready << std::endl;
            }
        });
    }
    // The connections stay until standard input ends.
    asio::posix::stream_descriptor input(io, ::dup(0));
    std::array<char, 64> sink{};
    std::function<void()> wait_input = [&] {
        input.async_read_some(asio::buffer(sink), [&](const boost::system::error_code& error, std::size_t) {
            // The bytes read are ignored. The end of input arrives as an error, and io.stop() is
            // needed because the open connections still have work pending.
            if (error) {
                io.stop();
            } else {
                wait_input();
            }
        });
    };
    wait_input();
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    options_t options;
    std::string ciphers, macs;
    po::options_description described("ssh-bulk-bench server|client|idle [options]");
    // clang-format off
    described.add_options()("port", po::value(&options.port), "TCP port on 127.0.0.1")
        ("rsa", po::value(&options.rsa_key), "server: RSA host key (PEM)")
        ("authorized", po::value(&options.authorized), "server: authorized_keys file")
        ("key", po::value(&options.user_key), "client: RSA user key (PEM)")
        ("cipher", po::value(&ciphers), "client: cipher")
        ("mac", po::value(&macs), "client: MAC")
        ("bytes", po::value(&options.bytes), "client: bytes to send (1 GiB)")
        ("count", po::value(&options.count), "idle: connections to hold (100)")
        ("window", po::value(&options.window), "server: window of accepted channels (196608)");
    // clang-format on
    po::options_description all;
    // The role is added to `all` only, so it is parsed as the first positional argument but does
    // not show in the usage text printed from `described`.
    all.add(described).add_options()("role", po::value(&options.role));
    po::positional_options_description positional;
    positional.add("role", 1);
    try {
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), values);
        // notify() writes the parsed values into the bound variables, so ciphers, macs and the
        // options can be used only after it.
        po::notify(values);
        // Key exchange and host key algorithm are fixed, so runs differ in cipher and MAC alone.
        options.algorithms = {{"diffie-hellman-group14-sha1"}, {"ssh-rsa"}, split_list(ciphers), split_list(macs)};
        if (options.role == "server") {
            return run_server(options);
        }
        if (options.role == "client") {
            return run_client(options);
        }
        if (options.role == "idle") {
            return run_idle(options);
        }
        // A missing or unknown role prints the usage and returns 2, apart from the 1 of a failed
        // run.
        std::cout << described << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "ssh-bulk-bench: " << error.what() << std::endl;
        return 1;
    }
}
