// engine-flood --port PORT [--node-id N] [--engine-sessions N] [--aux-sessions N] [--aux-size BYTES] [--fill]
//              [--answered]
// A downstream node that asks more of the engine channel than any honest one: it links to
// the node at 127.0.0.1:PORT, opens one engine channel and sends, at once, the engine
// sessions' starts (ids 0 to N-1) and the aux sessions' starts (ids 0 to N-1 as the uplink
// numbers them) it is told to. With --fill it then streams data into aux session 0, one piece
// of 1024 bytes after the other, until that session is aborted. With --answered it then asks
// engine session 0 (started for it when no engine sessions were asked) for the engine's API
// version: the node handles the channel's messages in order, so every refusal of the starts
// has come once that answer is there.
//
// What it prints, one line each: "channel open"; "sent all" once every start went out;
// "received engine alarms E aux alarms A other O" whenever the counts changed (at most every
// 200 ms); "fill stopped at OFFSET: WHAT" when aux session 0 is aborted during --fill;
// "answered with engine alarms E aux alarms A other O" when the answer of --answered comes
// (counted only when it is session 0's alarm).
// SIGUSR1 closes the channel ("channel closed") and keeps the link; SIGTERM or SIGINT ends
// the program.
#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/engine/protocol.pb.h"
#include "tn/channel/static_channel_provider.hpp"
#include "tn/io/ipc_link.hpp"
#include "tn/io/serialize_message.hpp"
#include "tn/link/link_store.hpp"
#include "tn/link/node_connector.hpp"
#include "tn/util/exception.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>

namespace {

namespace asio = boost::asio;
namespace engine = tn::channel::engine;

struct options_t {
    unsigned short port = 0;
    std::uint32_t node_id = 0x0F100D00;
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

class flood_t : public tn::io::ipc_link_t::delegate_t {
public:
    // Pieces of --fill written but not yet handed to the link.
    static constexpr int fill_window = 64;
    static constexpr std::size_t piece_size = 1024;

    flood_t(asio::io_context& io, const options_t& options)
        : io_(io), options_(options), report_timer_(io), signals_(io, SIGUSR1, SIGTERM, SIGINT) {}

    void start(std::unique_ptr<tn::io::message_stream_t> stream) {
        std::cout << "channel open" << std::endl;
        link_ = std::make_unique<tn::io::ipc_link_t>(this, std::move(stream));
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
        watch_signals();
        report();
    }

private:
    void send(const engine::ClientMessage& message) {
        ++unsent_;
        link_->send(tn::io::serialize_message(message), [this](std::exception_ptr) {
            if (--unsent_ == 0) {
                std::cout << "sent all" << std::endl;
                if (options_.fill && options_.aux_sessions > 0) {
                    for (int i = 0; i < fill_window; ++i) {
                        send_piece();
                    }
                }
            }
        });
    }

    void ask_api_version() {
        if (options_.engine_sessions == 0) {
            engine::ClientMessage start;
            start.mutable_engine()->set_session_id(0);
            auto& environment = *start.mutable_engine()->mutable_start_session()->mutable_environment();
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
        if (filling_stopped_ || !link_) {
            return;
        }
        engine::ClientMessage message;
        message.mutable_aux()->set_id(aux_id(0));
        message.mutable_aux()->mutable_data()->set_offset(fill_offset_);
        message.mutable_aux()->mutable_data()->set_buf(std::string(piece_size, 'f'));
        fill_offset_ += piece_size;
        link_->send(tn::io::serialize_message(message), [this](std::exception_ptr) { send_piece(); });
    }

    void on_message(const char* data, int size) override {
        engine::UplinkMessage message;
        if (!message.ParseFromArray(data, size)) {
            ++other_;
            return;
        }
        // The call's result, or the alarm that ends its session (counted as an engine alarm).
        const bool answer = options_.answered && !answered_ && message.has_engine() &&
                            message.engine().session_id() == 0 &&
                            (message.engine().has_call_result() || message.engine().has_alarm());
        if (message.has_engine() && message.engine().has_alarm()) {
            ++engine_alarms_;
        } else if (message.has_aux()) {
            ++aux_alarms_;
            if (options_.fill && message.aux().id() == aux_id(0) && !filling_stopped_) {
                filling_stopped_ = true;
                std::cout << "fill stopped at " << fill_offset_ << ": " << message.aux().alarm().what() << std::endl;
            }
        } else if (!answer) {
            ++other_;
        }
        if (answer) {
            answered_ = true;
            std::cout << "answered with engine alarms " << engine_alarms_ << " aux alarms " << aux_alarms_ << " other "
                      << other_ << std::endl;
        }
    }

    void on_error(std::exception_ptr error) override {
        std::cout << "channel lost: " << tn::util::exception_message(error) << std::endl;
        link_.reset();
    }

    void report() {
        const auto counts = std::make_tuple(engine_alarms_, aux_alarms_, other_);
        if (counts != reported_) {
            reported_ = counts;
            std::cout << "received engine alarms " << engine_alarms_ << " aux alarms " << aux_alarms_ << " other "
                      << other_ << std::endl;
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
            link_.reset();
            std::cout << "channel closed" << std::endl;
            watch_signals();
        });
    }

    asio::io_context& io_;
    const options_t& options_;
    std::unique_ptr<tn::io::ipc_link_t> link_;
    asio::steady_timer report_timer_;
    asio::signal_set signals_;
    std::uint64_t unsent_ = 0;
    std::uint64_t fill_offset_ = 0;
    bool filling_stopped_ = false;
    bool answered_ = false;
    std::uint64_t engine_alarms_ = 0;
    std::uint64_t aux_alarms_ = 0;
    std::uint64_t other_ = 0;
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> reported_{};
};

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    options_t options;
    po::options_description described("engine-flood");
    described.add_options()("port", po::value(&options.port)->required(), "the serving node's port on 127.0.0.1")(
        "node-id", po::value(&options.node_id), "this node's id")(
        "engine-sessions", po::value(&options.engine_sessions), "engine sessions to start")(
        "aux-sessions", po::value(&options.aux_sessions), "aux sessions to start")(
        "aux-size", po::value(&options.aux_size), "the size each aux session announces")(
        "fill", po::bool_switch(&options.fill), "stream data into aux session 0 until it is aborted")(
        "answered", po::bool_switch(&options.answered), "then ask engine session 0 for the API version");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, described), values);
        po::notify(values);
    } catch (const std::exception& error) {
        std::cerr << "engine-flood: " << error.what() << '\n' << described;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    tn::link::link_store_t store(io);
    auto credentials = std::make_shared<tn::link::client_handshake_t::credentials_t>();
    credentials->own_id = tn::link::node_id_t(options.node_id);
    tn::link::node_connector_t connector(io, credentials, store);
    tn::channel::static_channel_provider_t provider(
        io, connector, store, tn::channel::engine_channel,
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
    flood_t flood(io, options);
    int status = 0;
    provider.get_channel([&](std::exception_ptr error, std::unique_ptr<tn::io::message_stream_t> stream) {
        if (error) {
            std::cout << "no channel: " << tn::util::exception_message(error) << std::endl;
            status = 1;
            io.stop();
            return;
        }
        flood.start(std::move(stream));
    });
    io.run();
    return status;
}
