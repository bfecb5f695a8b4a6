// engine-flood --port PORT [--node-id N] [--source ADDRESS] [--links L] [--channels C]
//              [--engine-sessions N] [--aux-sessions N] [--aux-size BYTES] [--fill] [--answered]
// A downstream node that asks more of the engine channel than any honest one: it opens L links
// (default 1; at most 8 handshakes at a time) to the node at 127.0.0.1:PORT from ADDRESS
// (default 127.0.0.1, any address of lo), opens C engine channels on each link that the node
// took (default 1) and sends on every channel, at once, the engine sessions' starts (ids 0 to
// N-1) and the aux sessions' starts (ids 0 to N-1 as the uplink numbers them) it is told to.
// With --fill it then streams data into aux session 0 of the first channel, one piece of 1024
// bytes after the other, until that session is aborted. With --answered every channel then asks
// engine session 0 (started for it when no engine sessions were asked) for the engine's API
// version: the node handles a channel's messages in order, so every refusal of the starts has
// come once all channels have that answer.
//
// What it prints, one line each: "links open O refused R slowest refusal MS ms" once every
// link attempt has ended (a refusal is a link whose connection or handshake failed; MS is the
// longest such attempt); "channel open" once every channel is open; "sent all" once every start
// went out; "received engine alarms E aux alarms A other O" whenever the counts of all channels
// changed (at most every 200 ms); "fill stopped at OFFSET: WHAT" when aux session 0 is aborted
// during --fill; "answered with engine alarms E aux alarms A other O" when the answer of
// --answered came on every channel (counted only when it is session 0's alarm). Without any
// link or channel it prints "no channel: WHY" and ends with status 1.
// SIGUSR1 closes the channels ("channel closed") and keeps the links; SIGTERM or SIGINT ends
// the program.
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/channel/uplink_channel.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/link/client_handshake.hpp"
#include "tn/link/link_store.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace engine = tn::channel::engine;

struct options_t {
    unsigned short port = 0;
    std::uint32_t node_id = 0x0F100D00;
    std::string source = "127.0.0.1";
    std::uint64_t links = 1;
    std::uint64_t channels = 1;
    std::uint64_t engine_sessions = 0;
    std::uint64_t aux_sessions = 0;
    std::uint64_t aux_size = 0;
    bool fill = false;
    bool answered = false;
};

std::string aux_id(std::uint64_t counter) {
    std::string id(8, '\0');
    for (auto& byte : id) {
        byte = static_cast<char>(counter & 0xFF);
        counter >>= 8;
    }
    return id;
}

// What every channel received.
struct tally_t {
    std::uint64_t engine_alarms = 0;
    std::uint64_t aux_alarms = 0;
    std::uint64_t other = 0;
    std::uint64_t unsent = 0;
};

// One engine channel: the starts it is told to send and, on the first channel with --fill,
// the data of aux session 0.
class channel_t : public tn::io::ipc_link_t::delegate_t {
public:
    // Pieces of --fill written but not yet handed to the link.
    static constexpr int fill_window = 64;
    static constexpr std::size_t piece_size = 1024;

    channel_t(const options_t& options, tally_t& tally, std::unique_ptr<tn::io::message_stream_t> stream)
        : options_(options), tally_(tally), link_(this, std::move(stream)) {}

    // `all_sent` runs when the last start of every channel went out; `answered` when the answer
    // of --answered came on this channel.
    void start(std::function<void()> all_sent, std::function<void()> answered) {
        all_sent_ = std::move(all_sent);
        answered_ = std::move(answered);
        for (std::uint64_t id = 0; id < options_.aux_sessions; ++id) {
            engine::ClientMessage message;
            message.mutable_aux()->set_id(aux_id(id));
            message.mutable_aux()->mutable_start_session()->set_file_size(options_.aux_size);
            send(message);
        }
        for (std::uint64_t id = 0; id < options_.engine_sessions; ++id) {
            engine::ClientMessage message;
            auto& envelope = *message.mutable_engine();
            envelope.set_session_id(static_cast<std::uint32_t>(id));
            auto& environment = *envelope.mutable_start_session()->mutable_environment();
            environment.set_host_system(8);
            environment.set_shell_version(600);
            environment.set_os_type(0);
            send(message);
        }
        if (options_.answered) {
            ask_api_version();
        }
    }

    void fill() {
        filling_ = true;
        for (int i = 0; i < fill_window; ++i) {
            send_piece();
        }
    }

private:
    void send(const engine::ClientMessage& message) {
        ++tally_.unsent;
        link_.send(tn::io::serialize_message(message), [this](std::exception_ptr) {
            if (--tally_.unsent == 0) {
                all_sent_();
            }
        });
    }

    void ask_api_version() {
        if (options_.engine_sessions == 0) {
            engine::ClientMessage start;
            auto& environment = *start.mutable_engine()->mutable_start_session()->mutable_environment();
            start.mutable_engine()->set_session_id(0);
            environment.set_host_system(8);
            environment.set_shell_version(600);
            environment.set_os_type(0);
            send(start);
        }
        engine::ClientMessage call;
        call.mutable_engine()->set_session_id(0);
        call.mutable_engine()->mutable_call()->mutable_get_api_version();
        send(call);
    }

    void send_piece() {
        if (!filling_ || lost_) {
            return;
        }
        engine::ClientMessage message;
        message.mutable_aux()->set_id(aux_id(0));
        message.mutable_aux()->mutable_data()->set_offset(fill_offset_);
        message.mutable_aux()->mutable_data()->set_buf(std::string(piece_size, 'f'));
        fill_offset_ += piece_size;
        link_.send(tn::io::serialize_message(message), [this](std::exception_ptr error) {
            if (!error) {
                send_piece();
            }
        });
    }

    void on_message(const char* data, int size) override {
        engine::UplinkMessage message;
        if (!message.ParseFromArray(data, size)) {
            ++tally_.other;
            return;
        }
        // The call's result, or the alarm that ends its session (counted as an engine alarm).
        const bool answer = options_.answered && answered_ && message.has_engine() &&
                            message.engine().session_id() == 0 &&
                            (message.engine().has_call_result() || message.engine().has_alarm());
        if (message.has_engine() && message.engine().has_alarm()) {
            ++tally_.engine_alarms;
        } else if (message.has_aux()) {
            ++tally_.aux_alarms;
            if (filling_ && message.aux().id() == aux_id(0)) {
                filling_ = false;
                std::cout << "fill stopped at " << fill_offset_ << ": " << message.aux().alarm().what() << std::endl;
            }
        } else if (!answer) {
            ++tally_.other;
        }
        if (answer) {
            std::exchange(answered_, nullptr)();
        }
    }

    void on_error(std::exception_ptr error) override {
        if (!lost_) {
            lost_ = true;
            std::cout << "channel lost: " << tn::util::exception_message(error) << std::endl;
        }
    }

    const options_t& options_;
    tally_t& tally_;
    tn::io::ipc_link_t link_;
    std::function<void()> all_sent_;
    std::function<void()> answered_;
    std::uint64_t fill_offset_ = 0;
    bool filling_ = false;
    bool lost_ = false;
};

class flood_t {
public:
    static constexpr std::uint64_t handshakes_at_once = 8;

    flood_t(asio::io_context& io, const options_t& options, int& status)
        : io_(io),
          options_(options),
          status_(status),
          source_(asio::ip::make_address(options.source)),
          target_(asio::ip::make_address("127.0.0.1"), options.port),
          store_(io),
          report_timer_(io),
          signals_(io, SIGUSR1, SIGTERM, SIGINT) {
        auto credentials = std::make_shared<tn::link::client_handshake_t::credentials_t>();
        credentials->own_id = tn::link::node_id_t(options.node_id);
        credentials_ = std::move(credentials);
    }

    void start() {
        watch_signals();
        for (std::uint64_t i = 0; i < std::min(handshakes_at_once, options_.links); ++i) {
            link_next();
        }
    }

private:
    struct attempt_t {
        explicit attempt_t(asio::io_context& io) : socket(io) {}

        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        asio::ip::tcp::socket socket;
        std::unique_ptr<tn::link::client_handshake_t> handshake;
    };
    using attempt_list_t = std::list<attempt_t>;

    void link_next() {
        if (attempted_ == options_.links) {
            return;
        }
        ++attempted_;
        const attempt_list_t::iterator attempt = attempts_.emplace(attempts_.end(), io_);
        boost::system::error_code error;
        attempt->socket.open(target_.protocol(), error);
        if (!error) {
            attempt->socket.bind(asio::ip::tcp::endpoint(source_, 0), error);
        }
        if (error) {
            return link_failed(attempt, std::make_exception_ptr(boost::system::system_error(error, "bind")));
        }
        attempt->socket.async_connect(target_, [this, attempt](const boost::system::error_code& connected) {
            if (connected) {
                return link_failed(attempt, std::make_exception_ptr(boost::system::system_error(connected, "connect")));
            }
            attempt->handshake = std::make_unique<tn::link::client_handshake_t>(
                io_, [this] { return credentials_; }, std::move(attempt->socket),
                [this, attempt](std::exception_ptr failure, tn::link::node_id_t server,
                                std::unique_ptr<tn::link::link_t> link) {
                    if (failure) {
                        return link_failed(attempt, failure);
                    }
                    link->set_name("uplink " + std::to_string(links_.size()));
                    const tn::link::link_store_t::iterator position = store_.add_link(server, std::move(link));
                    links_.push_back(position);
                    // Kept while the program runs, with or without channels.
                    held_.push_back(store_.make_link_ref(position));
                    attempts_.erase(attempt);
                    link_next();
                    attempt_ended();
                });
        });
    }

    void link_failed(attempt_list_t::iterator attempt, std::exception_ptr error) {
        const auto took = std::chrono::steady_clock::now() - attempt->started;
        slowest_refusal_ = std::max(slowest_refusal_, std::chrono::duration_cast<std::chrono::milliseconds>(took));
        if (!first_error_) {
            first_error_ = error;
        }
        ++refused_;
        // The handshake may be the caller: it is destroyed once its handler has returned.
        asio::post(io_, [this, attempt] {
            attempts_.erase(attempt);
            link_next();
            attempt_ended();
        });
    }

    void attempt_ended() {
        if (!attempts_.empty() || attempted_ != options_.links) {
            return;
        }
        std::cout << "links open " << links_.size() << " refused " << refused_ << " slowest refusal "
                  << slowest_refusal_.count() << " ms" << std::endl;
        if (options_.channels == 0) {
            return;
        }
        if (links_.empty()) {
            return give_up(first_error_);
        }
        for (const auto& position : links_) {
            for (std::uint64_t i = 0; i < options_.channels; ++i) {
                ++requested_;
                tn::channel::open_uplink_channel(
                    io_, store_, position, tn::channel::engine_channel,
                    [this](std::exception_ptr error, std::unique_ptr<tn::link::channel_message_stream_t> stream) {
                        on_channel(error, std::move(stream));
                    });
            }
        }
    }

    void on_channel(std::exception_ptr error, std::unique_ptr<tn::link::channel_message_stream_t> stream) {
        if (error) {
            return give_up(error);
        }
        channels_.push_back(std::make_unique<channel_t>(options_, tally_, std::move(stream)));
        if (channels_.size() != requested_) {
            return;
        }
        std::cout << "channel open" << std::endl;
        ++tally_.unsent;  // until every channel has queued its starts
        for (const auto& channel : channels_) {
            channel->start([this] { all_sent(); }, [this] { answered(); });
        }
        if (--tally_.unsent == 0) {
            all_sent();
        }
        report();
    }

    void all_sent() {
        std::cout << "sent all" << std::endl;
        if (options_.fill && options_.aux_sessions > 0) {
            channels_.front()->fill();
        }
    }

    void answered() {
        if (++answered_ == channels_.size()) {
            std::cout << "answered with engine alarms " << tally_.engine_alarms << " aux alarms " << tally_.aux_alarms
                      << " other " << tally_.other << std::endl;
        }
    }

    void give_up(std::exception_ptr error) {
        std::cout << "no channel: " << tn::util::exception_message(error) << std::endl;
        status_ = 1;
        io_.stop();
    }

    void report() {
        const auto counts = std::make_tuple(tally_.engine_alarms, tally_.aux_alarms, tally_.other);
        if (counts != reported_) {
            reported_ = counts;
            std::cout << "received engine alarms " << tally_.engine_alarms << " aux alarms " << tally_.aux_alarms
                      << " other " << tally_.other << std::endl;
        }
        report_timer_.expires_after(std::chrono::milliseconds(200));
        report_timer_.async_wait([this](boost::system::error_code error) {
            if (!error) {
                report();
            }
        });
    }

    void watch_signals() {
        signals_.async_wait([this](boost::system::error_code error, int signal) {
            if (error) {
                return;
            }
            if (signal != SIGUSR1) {
                io_.stop();
                return;
            }
            channels_.clear();
            std::cout << "channel closed" << std::endl;
            watch_signals();
        });
    }

    asio::io_context& io_;
    const options_t& options_;
    int& status_;
    asio::ip::address source_;
    asio::ip::tcp::endpoint target_;
    std::shared_ptr<const tn::link::client_handshake_t::credentials_t> credentials_;
    tn::link::link_store_t store_;
    attempt_list_t attempts_;
    std::uint64_t attempted_ = 0;
    std::uint64_t refused_ = 0;
    std::chrono::milliseconds slowest_refusal_{0};
    std::exception_ptr first_error_;
    std::list<tn::link::link_store_t::iterator> links_;
    std::list<tn::link::link_store_t::link_ref_t> held_;
    std::uint64_t requested_ = 0;
    std::size_t answered_ = 0;
    tally_t tally_;
    std::list<std::unique_ptr<channel_t>> channels_;
    asio::steady_timer report_timer_;
    asio::signal_set signals_;
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> reported_{};
};

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    options_t options;
    po::options_description described("engine-flood");
    described.add_options()("port", po::value(&options.port)->required(), "the serving node's port on 127.0.0.1")(
        "node-id", po::value(&options.node_id), "this node's id")("source", po::value(&options.source),
                                                                  "the address the links come from")(
        "links", po::value(&options.links), "links to open")("channels", po::value(&options.channels),
                                                             "engine channels to open on each link")(
        "engine-sessions", po::value(&options.engine_sessions), "engine sessions to start on each channel")(
        "aux-sessions", po::value(&options.aux_sessions), "aux sessions to start on each channel")(
        "aux-size", po::value(&options.aux_size), "the size each aux session announces")(
        "fill", po::bool_switch(&options.fill), "stream data into aux session 0 until it is aborted")(
        "answered", po::bool_switch(&options.answered), "then ask engine session 0 for the API version");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, described), values);
        po::notify(values);
        asio::ip::make_address(options.source);
    } catch (const std::exception& error) {
        std::cerr << "engine-flood: " << error.what() << '\n' << described;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    int status = 0;
    flood_t flood(io, options, status);
    flood.start();
    io.run();
    return status;
}
