#pragma once

// A name server of the tests' own, on the tests' event loop, for what a real server
// will not do: drop questions, answer with wrong ids, from other ports, with other
// questions, late, truncated, or close its TCP connections. It listens on one loopback
// address and port for UDP and TCP alike.
#include "support/run_loop.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "vl/dns/bytes.hpp"
#include "vl/dns/message.hpp"
#include "vl/dns/rrdata.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class fake_name_server_t {
public:
    struct request_t {
        vl::dns::message_t message;
        bool tcp = false;
        boost::asio::ip::udp::endpoint from;  // UDP only
        std::size_t connection = 0;           // TCP only: which accepted connection, from 1
    };

    // One thing the server does in answer to a request.
    struct action_t {
        vl::dns::bytes_t bytes;  // a whole message (framed by the server over TCP)
        std::chrono::milliseconds delay{0};
        bool from_other_port = false;  // UDP: sent from another socket
        bool unframed = false;         // TCP: bytes written as they are
        bool close = false;            // TCP: close the connection after this
    };

    using script_t = std::function<std::vector<action_t>(const request_t&)>;

    fake_name_server_t(boost::asio::io_context& io, script_t script, const std::string& address = "127.0.0.1");
    ~fake_name_server_t();

    boost::asio::ip::address address() const { return udp_.local_endpoint().address(); }
    std::uint16_t port() const { return udp_.local_endpoint().port(); }

    const std::vector<request_t>& requests() const { return requests_; }
    std::size_t connections_accepted() const { return connections_; }
    // The TCP bytes of each read, per connection (to see what came in one batch).
    const std::vector<std::size_t>& tcp_read_sizes() const { return tcp_read_sizes_; }

private:
    struct connection_t;

    void receive();
    void accept();
    void read(const std::shared_ptr<connection_t>& connection);
    void act(const request_t& request, std::vector<action_t> actions, const std::shared_ptr<connection_t>& connection);

    boost::asio::io_context& io_;
    script_t script_;
    boost::asio::ip::udp::socket udp_;
    boost::asio::ip::udp::socket other_udp_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::udp::endpoint sender_;
    vl::dns::bytes_t buffer_;
    std::vector<request_t> requests_;
    std::size_t connections_ = 0;
    std::vector<std::size_t> tcp_read_sizes_;
    std::vector<std::weak_ptr<connection_t>> open_;
    tn::util::callback_wrapper_t callbacks_;
};

// The reply to a request: its id and question, QR and RA set, `rcode`, and the answers.
vl::dns::message_t reply_to(const vl::dns::message_t& request, vl::dns::rcode_t rcode = vl::dns::rcode_t::no_error);
// An A record of the question's name.
void add_a_record(vl::dns::message_t& reply, const std::string& address);
vl::dns::bytes_t encode_message(const vl::dns::message_t& message);

struct fake_name_server_t::connection_t {
    explicit connection_t(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::size_t number = 0;
    vl::dns::bytes_t pending;  // bytes read and not yet taken as requests
    std::uint8_t chunk[4096];
};

inline fake_name_server_t::fake_name_server_t(boost::asio::io_context& io, script_t script, const std::string& address)
    : io_(io),
      script_(std::move(script)),
      udp_(io),
      other_udp_(io, {boost::asio::ip::make_address(address), 0}),
      acceptor_(io),
      buffer_(65536) {
    // A TCP port whose UDP twin is free too.
    for (int attempt = 0;; ++attempt) {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address(address), 0});
        boost::system::error_code error;
        udp_.open(boost::asio::ip::udp::v4());
        udp_.bind({boost::asio::ip::make_address(address), acceptor_.local_endpoint().port()}, error);
        if (!error) {
            break;
        }
        udp_.close();
        acceptor_.close();
        if (attempt == 50) {
            throw boost::system::system_error(error, "bind");
        }
    }
    acceptor_.listen();
    receive();
    accept();
}

inline fake_name_server_t::~fake_name_server_t() {
    callbacks_.cancel();
    boost::system::error_code ignored;
    for (auto& weak : open_) {
        if (const auto connection = weak.lock()) {
            connection->socket.close(ignored);
        }
    }
    udp_.close(ignored);
    other_udp_.close(ignored);
    acceptor_.close(ignored);
}

inline void fake_name_server_t::receive() {
    udp_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                            callbacks_.wrap([this](const boost::system::error_code& error, std::size_t size) {
                                if (error) {
                                    return;
                                }
                                request_t request;
                                request.from = sender_;
                                const vl::dns::bytes_t bytes(buffer_.begin(),
                                                             buffer_.begin() + static_cast<long>(size));
                                vl::dns::decoder_t decoder(bytes);
                                request.message.decode(decoder);
                                requests_.push_back(request);
                                act(request, script_(request), nullptr);
                                receive();
                            }));
}

inline void fake_name_server_t::accept() {
    acceptor_.async_accept(
        callbacks_.wrap([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            if (error) {
                return;
            }
            auto connection = std::make_shared<connection_t>(std::move(socket));
            connection->number = ++connections_;
            open_.push_back(connection);
            read(connection);
            accept();
        }));
}

inline void fake_name_server_t::read(const std::shared_ptr<connection_t>& connection) {
    connection->socket.async_read_some(
        boost::asio::buffer(connection->chunk),
        callbacks_.wrap([this, connection](const boost::system::error_code& error, std::size_t size) {
            if (error) {
                return;
            }
            tcp_read_sizes_.push_back(size);
            connection->pending.insert(connection->pending.end(), connection->chunk, connection->chunk + size);
            while (connection->pending.size() >= 2) {
                const std::size_t length = connection->pending[0] << 8 | connection->pending[1];
                if (connection->pending.size() < 2 + length) {
                    break;
                }
                const vl::dns::bytes_t bytes(connection->pending.begin() + 2,
                                             connection->pending.begin() + 2 + static_cast<long>(length));
                connection->pending.erase(connection->pending.begin(),
                                          connection->pending.begin() + 2 + static_cast<long>(length));
                request_t request;
                request.tcp = true;
                request.connection = connection->number;
                vl::dns::decoder_t decoder(bytes);
                request.message.decode(decoder);
                requests_.push_back(request);
                act(request, script_(request), connection);
            }
            read(connection);
        }));
}

inline void fake_name_server_t::act(const request_t& request, std::vector<action_t> actions,
                                    const std::shared_ptr<connection_t>& connection) {
    for (auto& action : actions) {
        auto send = callbacks_.wrap([this, action, connection, to = request.from] {
            if (!connection) {
                auto& socket = action.from_other_port ? other_udp_ : udp_;
                boost::system::error_code ignored;
                socket.send_to(boost::asio::buffer(action.bytes), to, 0, ignored);
                return;
            }
            vl::dns::bytes_t framed;
            if (!action.unframed) {
                framed = {static_cast<std::uint8_t>(action.bytes.size() >> 8),
                          static_cast<std::uint8_t>(action.bytes.size())};
            }
            framed.insert(framed.end(), action.bytes.begin(), action.bytes.end());
            boost::system::error_code ignored;
            boost::asio::write(connection->socket, boost::asio::buffer(framed), ignored);
            if (action.close) {
                connection->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                connection->socket.close(ignored);
            }
        });
        if (action.delay.count() == 0) {
            send();
            continue;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, action.delay);
        timer->async_wait([timer, send](const boost::system::error_code& error) mutable {
            if (!error) {
                send();
            }
        });
    }
}

inline vl::dns::message_t reply_to(const vl::dns::message_t& request, vl::dns::rcode_t rcode) {
    vl::dns::message_t reply;
    reply.id = request.id;
    reply.qr = 1;
    reply.flags = request.flags | vl::dns::flag::ra;
    reply.rcode = rcode;
    reply.questions = request.questions;
    return reply;
}

inline void add_a_record(vl::dns::message_t& reply, const std::string& address) {
    auto a = std::make_shared<vl::dns::a_rrdata_t>();
    a->address = boost::asio::ip::make_address_v4(address);
    reply.answers.push_back({reply.questions.at(0).name, vl::dns::rtype_t::a, vl::dns::rclass_t::in, 60, a});
}

inline vl::dns::bytes_t encode_message(const vl::dns::message_t& message) {
    vl::dns::bytes_t buffer(65535);
    vl::dns::encoder_t encoder(buffer);
    message.encode(encoder, nullptr);
    buffer.resize(encoder.offset());
    return buffer;
}

// A zone to script the server with: the SRV records, given with their owners, answer every SRV
// question (the asker picks those of its name); addresses by name (lower case, final dot); the
// names whose AAAA question fails; and the SRV questions answered late, by name.
struct fake_zone_t {
    using action_t = fake_name_server_t::action_t;
    using request_t = fake_name_server_t::request_t;

    struct srv_t {
        std::string owner;
        std::uint16_t priority, weight, port;
        std::string target;
    };
    std::vector<srv_t> srv;
    std::map<std::string, std::vector<std::string>> a, aaaa;
    std::set<std::string> failing_aaaa;
    vl::dns::rcode_t srv_rcode = vl::dns::rcode_t::no_error;
    std::map<std::string, std::chrono::milliseconds> srv_delay;

    std::vector<action_t> operator()(const request_t& request) const {
        const auto& question = request.message.questions.at(0);
        auto reply = reply_to(request.message);
        std::string name = question.name;
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (question.rtype == vl::dns::rtype_t::srv) {
            reply.rcode = srv_rcode;
            for (const auto& record : srv) {
                auto data = std::make_shared<vl::dns::srv_rrdata_t>();
                data->priority = record.priority;
                data->weight = record.weight;
                data->port = record.port;
                data->target = record.target;
                reply.answers.push_back({record.owner, vl::dns::rtype_t::srv, vl::dns::rclass_t::in, 0, data});
            }
            const auto delay = srv_delay.find(name);
            if (delay != srv_delay.end()) {
                action_t late{encode_message(reply)};
                late.delay = delay->second;
                return {late};
            }
        } else if (question.rtype == vl::dns::rtype_t::aaaa && failing_aaaa.count(name)) {
            reply.rcode = vl::dns::rcode_t::server_failure;
        } else {
            const auto& table = question.rtype == vl::dns::rtype_t::a ? a : aaaa;
            const auto found = table.find(name);
            if (found != table.end()) {
                for (const auto& address : found->second) {
                    std::shared_ptr<vl::dns::rrdata_t> data;
                    if (question.rtype == vl::dns::rtype_t::a) {
                        auto v4 = std::make_shared<vl::dns::a_rrdata_t>();
                        v4->address = boost::asio::ip::make_address_v4(address);
                        data = v4;
                    } else {
                        auto v6 = std::make_shared<vl::dns::aaaa_rrdata_t>();
                        v6->address = boost::asio::ip::make_address_v6(address);
                        data = v6;
                    }
                    reply.answers.push_back({question.name, question.rtype, vl::dns::rclass_t::in, 0, data});
                }
            }
        }
        return {{encode_message(reply)}};
    }
};
