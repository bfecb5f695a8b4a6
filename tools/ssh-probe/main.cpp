// A small program over the SSH library: connects to or accepts SSH peers with restricted
// algorithm lists and reports how far each connection got. It drives the interop tests.
#include "algorithms.hpp"
#include "options.hpp"
#include "user_client.hpp"
#include "user_server.hpp"

#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/io/timer_impl.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/post_destruction.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/program_options.hpp>

#include <chrono>
#include <iostream>
#include <memory>

namespace {

namespace po = boost::program_options;
namespace asio = boost::asio;
using vl::ssh::transport::transport_layer_creator_t;
using vl::ssh::transport::transport_layer_t;

// After the service step: optional IGNORE traffic, counting re-keys, then a clean disconnect.
class session_t : public transport_layer_t::delegate_t {
public:
    session_t(asio::io_context& io, const options_t& options, std::function<void(int)> done)
        : io_(io), options_(options), timer_(io), done_(std::move(done)) {}

    void start(std::unique_ptr<transport_layer_t> transport) {
        transport_ = std::move(transport);
        transport_->set_delegate(this);
        transport_->request_packet();
        std::cout << "session id " << transport_->session_id().size() << " bytes" << std::endl;
        if (options_.role == "client") {
            send_traffic();  // a server waits for the client's first request
        }
    }

    void packet_received(boost::asio::const_buffer payload) override {
        const auto number = payload.size() ? static_cast<const unsigned char*>(payload.data())[0] : 0;
        std::cout << "received message " << static_cast<unsigned>(number) << std::endl;
        if (options_.role == "server") {
            finish(0);
            return;
        }
        transport_->request_packet();
    }

    void kex_done() override {
        ++rekeys_;
        std::cout << "re-key " << rekeys_ << " done" << std::endl;
    }

    void failed(const vl::ssh::exception_t& error) override {
        std::cout << "failed: " << error.what() << " (" << error.context() << ")" << std::endl;
        // A client that says goodbye ends a server's session normally.
        const bool goodbye = options_.role == "server" && error.code() == vl::ssh::disconnect_reason_t::by_application;
        end(goodbye ? 0 : 1);
    }

    void output_drained() override {
        if (options_.role == "client") {
            send_traffic();
        }
    }

private:
    void send_traffic() {
        if (!transport_ || finishing_) {
            return;
        }
        if (sent_ >= options_.traffic) {
            // Give a re-key that the peer started a moment to complete.
            finishing_ = true;
            timer_.async_wait(std::chrono::milliseconds(options_.hold_ms), [this] { finish(0); });
            return;
        }
        for (int i = 0; i < 8 && sent_ < options_.traffic; ++i) {
            std::string payload;
            vl::ssh::util::write_byte(payload, vl::ssh::transport::messages::ignore);
            vl::ssh::util::write_string(payload, std::string(16384, 'i'));
            sent_ += payload.size();
            transport_->send(std::move(payload));
        }
    }

    void finish(int status) {
        if (transport_) {
            std::cout << "rekeys " << rekeys_ << std::endl;
            transport_->disconnect(vl::ssh::reason_code(vl::ssh::disconnect_reason_t::by_application),
                                   "Disconnected by application");
        }
        end(status);
    }

    void end(int status) {
        // The transport may be running the callback that ended the session.
        vl::ssh::util::post_destruction(io_, std::move(transport_));
        if (done_) {
            auto done = std::move(done_);
            done_ = nullptr;
            done(status);
        }
    }

    asio::io_context& io_;
    const options_t& options_;
    vl::ssh::io::timer_impl_t timer_;
    std::function<void(int)> done_;
    std::unique_ptr<transport_layer_t> transport_;
    std::size_t sent_ = 0;
    int rekeys_ = 0;
    bool finishing_ = false;
};

// Whether a connection goes on past the service step with user authentication.
bool authenticates(const options_t& options) {
    return options.role == "client" ? options.until != "service-accept" || !options.exec.empty()
                                    : !options.authorized_keys.empty();
}

// One connection from TCP to the end of its session.
class connection_t {
public:
    connection_t(asio::io_context& io, const options_t& options, std::function<void(int)> done)
        : creator_(io), session_(io, options, done), options_(options) {
        if (authenticates(options)) {
            if (options.role == "client") {
                client_ = std::make_unique<user_client_t>(io, options, std::move(done));
            } else {
                server_ = std::make_unique<user_server_t>(io, options, std::move(done));
            }
        }
    }

    void start(asio::ip::tcp::socket socket, transport_layer_creator_t::role_t role,
               transport_layer_creator_t::factory_maker_t maker) {
        creator_.create_transport_layer(
            std::make_unique<vl::ssh::io::socket_impl_t>(std::move(socket)), role, std::move(maker),
            [this](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                if (error) {
                    std::cout << "failed: " << error->what() << " (" << error->context() << ")" << std::endl;
                    session_.failed(*error);
                    return;
                }
                std::cout << "service ssh-userauth " << (options_.role == "server" ? "accepted" : "accepted by peer")
                          << std::endl;
                if (client_) {
                    client_->start(std::move(transport));
                } else if (server_) {
                    server_->start(std::move(transport));
                } else {
                    session_.start(std::move(transport));
                }
            });
    }

private:
    transport_layer_creator_t creator_;
    session_t session_;
    std::unique_ptr<user_client_t> client_;
    std::unique_ptr<user_server_t> server_;
    const options_t& options_;
};

int run_client(asio::io_context& io, const options_t& options) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(options.address), options.port});
    int status = 1;
    connection_t connection(io, options, [&status](int s) { status = s; });
    connection.start(std::move(socket), transport_layer_creator_t::role_t::client,
                     [&options] { return make_client_factory(options.algorithms); });
    io.run();
    return status;
}

int run_server(asio::io_context& io, const options_t& options) {
    const server_host_keys_t keys = load_host_keys(options.rsa_key, options.dss_key);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(options.address), options.port});
    std::cout << "listening on port " << acceptor.local_endpoint().port() << std::endl;
    int status = 0;
    unsigned remaining = options.connections;
    std::vector<std::unique_ptr<connection_t>> connections;
    std::function<void()> accept_next = [&] {
        acceptor.async_accept([&](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
            if (error) {
                std::cout << "accept failed: " << error.message() << std::endl;
                status = 1;
                return;
            }
            connections.push_back(std::make_unique<connection_t>(io, options, [&](int s) {
                status |= s;
                if (--remaining == 0) {
                    acceptor.close();
                }
            }));
            connections.back()->start(
                std::move(socket), transport_layer_creator_t::role_t::server,
                [&io, &options, &keys] { return make_server_factory(io, options.algorithms, keys); });
            if (connections.size() < options.connections) {
                accept_next();
            }
        });
    };
    accept_next();
    io.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options_t options;
    std::string kex, hostkeys, ciphers, macs;
    po::options_description described("ssh-probe client|server [options]");
    // clang-format off
    described.add_options()("help", "this text")
        ("address", po::value(&options.address), "address to connect to or listen on (127.0.0.1)")
        ("port", po::value(&options.port), "TCP port (server: 0 picks a free one)")
        ("kex", po::value(&kex), "key exchange algorithms, comma-separated, in order of preference")
        ("hostkey", po::value(&hostkeys), "host-key algorithms")
        ("cipher", po::value(&ciphers), "ciphers")
        ("mac", po::value(&macs), "MACs")
        ("rsa", po::value(&options.rsa_key), "server: RSA host key (PEM)")
        ("dss", po::value(&options.dss_key), "server: DSA host key (PEM)")
        ("until", po::value(&options.until),
         "client: stage to reach: service-accept, auth-none, auth (none, then publickey), channel, or flood "
         "(after auth, want-reply global requests that never read until the peer ends it or --hold ms pass)")
        ("user", po::value(&options.user), "client: user name (tarnd)")
        ("key", po::value(&options.user_key), "client: RSA user key (PEM) for \"publickey\"")
        ("authorized", po::value(&options.authorized_keys),
         "server: authenticate users by the ssh-rsa keys of this authorized_keys file, then echo on "
         "\"direct-tcpip\" channels")
        ("exec", po::value(&options.exec), "client: run a command, print its output and exit status")
        ("channel-type", po::value(&options.channel_type), "client: type of the channel to open (session)")
        ("send", po::value(&options.send_bytes), "client: bytes to send on the channel and expect back")
        ("keepalive", po::value(&options.keepalive_ms), "keep-alive interval in milliseconds, 3 rounds (off)")
        ("traffic", po::value(&options.traffic), "bytes of SSH_MSG_IGNORE to send after the service step")
        ("hold", po::value(&options.hold_ms), "client: milliseconds to stay connected after the traffic or the channel open (500)")
        ("connections", po::value(&options.connections), "server: connections to serve before exiting (1)")
        ("log", po::value(&options.log_level), "SSH library log level 0..3 for every facility (to stderr)");
    // clang-format on
    po::options_description hidden;
    hidden.add_options()("role", po::value(&options.role));
    po::options_description all;
    all.add(described).add(hidden);
    po::positional_options_description positional;
    positional.add("role", 1);
    try {
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), values);
        po::notify(values);
        if (values.count("help") || (options.role != "client" && options.role != "server")) {
            std::cout << described << std::endl;
            return values.count("help") ? 0 : 2;
        }
        if (options.until != "service-accept" && options.until != "auth-none" && options.until != "auth" &&
            options.until != "channel" && options.until != "flood") {
            std::cerr << "unsupported stage: " << options.until << std::endl;
            return 2;
        }
        options.algorithms = {split_list(kex), split_list(hostkeys), split_list(ciphers), split_list(macs)};
        vl::ssh::set_log_function([](const std::string& line) { std::cerr << line << std::endl; });
        vl::ssh::set_log_levels(static_cast<vl::ssh::log_level_t>(options.log_level));
        asio::io_context io;
        return options.role == "client" ? run_client(io, options) : run_server(io, options);
    } catch (const std::exception& error) {
        std::cerr << "ssh-probe: " << error.what() << std::endl;
        return 1;
    }
}
