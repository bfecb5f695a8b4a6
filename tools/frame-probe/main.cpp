// frame-probe: a downstream node of its own against a node's listener, over a real SSH link.
//
//   frame-probe partial --port P [--channels N] [--announce BYTES] [--send BYTES] [--type KIND]
//     opens N channels of KIND (url, engine, file or update; url by default) and on each writes
//     a length field announcing BYTES, then --send bytes of the message, and never finishes
//     it. Each channel prints when all its bytes were taken ("channel 3: all 25165828 bytes
//     taken"), and when the peer ends it ("channel 3: ended"); at SIGTERM every channel prints
//     how many bytes the peer's window let through, and the probe ends.
//   frame-probe check-url --port P --url URL
//     asks one URL check on a URL channel, as an honest node does, and prints the answer.
// --bind ADDRESS connects from that local address (another loopback address, say).
//
// Exit status 0 once the probe got as far as its mode goes, 1 otherwise.

#include "tn/channel/channel_descriptor.hpp"
#include "tn/channel/channel_properties.hpp"
#include "tn/channel/url/protocol.pb.h"
#include "tn/link/client_auth.hpp"
#include "tn/link/client_handshake.hpp"
#include "tn/link/link.hpp"
#include "tn/util/exception.hpp"
#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/program_options.hpp>

#include <cstdint>
#include <iostream>
#include <list>
#include <memory>
#include <random>
#include <string>

#include <csignal>

namespace {

namespace asio = boost::asio;
using vl::ssh::connection::channel_t;
using vl::ssh::connection::connection_t;

// Filled in by the command line parser. Both modes keep a reference to it, so it must outlive
// them. By default a frame announces 48 << 20 = 50331648 bytes and sends 24 << 20 = 25165824, half
// of the message.
struct options_t {
    std::string mode;
    std::uint16_t port = 0;
    unsigned channels = 8;
    std::uint32_t announce = 48u << 20;
    std::uint32_t send = 24u << 20;
    std::string type = "url";
    std::string url;
    std::string bind;
};

// The "@" is part of the comparison, so a kind must match the whole name before it: "eng" does not
// find the engine channel. Returns null for an unknown kind.
const tn::channel::channel_descriptor_t* descriptor_of(const std::string& kind) {
    for (const tn::channel::channel_descriptor_t* descriptor :
         {&tn::channel::url_channel, &tn::channel::engine_channel, &tn::channel::file_channel,
          &tn::channel::update_channel}) {
        if (descriptor->type_name.starts_with(kind + "@")) {
            return descriptor;
        }
    }
    return nullptr;
}

// Setting the lowest bit keeps the id from being 0: a random 6 becomes 7, and a 7 stays 7.
tn::link::node_id_t random_node_id() {
    std::random_device random;
    return tn::link::node_id_t(static_cast<std::uint32_t>(random()) | 1);
}

// The static record is made on the first call, so the random id is drawn once per run. The partial
// mode uses it both for the transport's algorithms and for the authentication, which thus work
// with the same id.
std::shared_ptr<const tn::link::client_handshake_t::credentials_t> credentials() {
    static const auto record = std::make_shared<tn::link::client_handshake_t::credentials_t>(
        tn::link::client_handshake_t::credentials_t{random_node_id(), {}, false});
    return record;
}

// Puts the lowest byte first whatever the byte order of the host: 50331648 is 0x03000000 and
// becomes the bytes 00 00 00 03.
std::string le32(std::uint32_t value) {
    return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
            static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
}

// The partial mode: a connection layer of its own, so that a channel carries bytes that are
// not whole messages.
class partial_sender_t : public connection_t::delegate_t {
public:
    // Constructing the signal set already registers SIGTERM, so from here on the signal no longer
    // kills the process but is kept for the wait in start().
    partial_sender_t(asio::io_context& io, const options_t& options)
        : io_(io), options_(options), creator_(io), termination_(io, SIGTERM) {}

    // Runs the stages one after the other, each from the callback of the one before: transport
    // layer, authentication, then connected(). A failure in either of the first two prints its
    // reason and stops the loop, with status_ still 1.
    void start(asio::ip::tcp::socket socket) {
        creator_.create_transport_layer(
            std::make_unique<vl::ssh::io::socket_impl_t>(std::move(socket)), vl::ssh::role_t::client,
            [this] { return tn::link::make_algo_factory(io_, credentials, server_id_); },
            [this](const vl::ssh::exception_t* error,
                   std::unique_ptr<vl::ssh::transport::transport_layer_t> transport) {
                if (error) {
                    std::cout << "failed: " << error->what() << std::endl;
                    io_.stop();
                    return;
                }
                auth_ = std::make_unique<tn::link::client_auth_t>(
                    io_, credentials()->own_id, std::move(transport),
                    [this](std::exception_ptr failure, tn::link::node_id_t,
                           std::unique_ptr<vl::ssh::transport::transport_layer_t> authenticated) {
                        if (failure) {
                            std::cout << "failed: " << tn::util::exception_message(failure) << std::endl;
                            io_.stop();
                            return;
                        }
                        connected(std::move(authenticated));
                    });
            });
        // Waits beside the connection setup, so a SIGTERM that comes too early also ends in
        // report(). This pending wait also keeps io.run() going when there is nothing left to
        // write, which holds the channels open until the signal or the link's end.
        termination_.async_wait([this](const boost::system::error_code&, int) { report(); });
    }

    void channel_open_requested(const std::string&, asio::const_buffer,
                                connection_t::channel_open_responder_t responder) override {
        // A nonzero reason refuses the channel, as in connected(), where 0 means that it was
        // opened. The probe serves no channels itself.
        responder(1, "", "", vl::ssh::connection::channel_params_t());
    }
    void global_request_received(const std::string&, asio::const_buffer,
                                 connection_t::global_request_responder_t responder) override {
        responder(false, "");
    }
    void failed(const boost::system::error_code& error) override {
        std::cout << "link ended: " << error.message() << std::endl;
        // The peer ending the link is one of the ways a run can finish, so the counts are printed
        // here too.
        report();
    }

    int status() const { return status_; }

private:
    // Lives in a list and is passed on by reference to the write handlers, so it must not move or
    // go away while a write is pending.
    struct channel_state_t {
        unsigned number;
        std::unique_ptr<channel_t> channel;
        // The length field and the part of the message that is sent. Pending writes point into it,
        // so it must not change after opened().
        std::string bytes;
        std::size_t taken = 0;
    };

    void connected(std::unique_ptr<vl::ssh::transport::transport_layer_t> transport) {
        connection_ = std::make_unique<connection_t>(io_, std::move(transport));
        connection_->start(this);
        std::cout << "authenticated" << std::endl;
        // Not null here, because main() has already turned away unknown kinds.
        const tn::channel::channel_descriptor_t& descriptor = *descriptor_of(options_.type);
        for (unsigned i = 1; i <= options_.channels; ++i) {
            // All channels are requested at once, without waiting for an answer in between, so
            // they may open in another order than their numbers. A refused one is printed but gets
            // no state, and so is absent from the final report.
            connection_->open_channel({descriptor.type_name, tn::channel::make_client_properties(descriptor),
                                       vl::ssh::connection::channel_params_t()},
                                      [this, i](std::uint32_t reason, std::string description, asio::const_buffer,
                                                std::unique_ptr<channel_t> channel) {
                                          if (reason != 0) {
                                              std::cout << "channel " << i << ": refused " << reason << " "
                                                        << description << std::endl;
                                              return;
                                          }
                                          opened(i, std::move(channel));
                                      });
        }
    }

    void opened(unsigned number, std::unique_ptr<channel_t> channel) {
        // A list keeps this reference valid while further channels are added.
        channel_state_t& state = channels_.emplace_back();
        state.number = number;
        state.channel = std::move(channel);
        // By default this makes 4 + 25165824 = 25165828 bytes behind a length of 50331648, so the
        // peer is left waiting for the rest. The message stays unfinished only if --send is less
        // than --announce.
        state.bytes = le32(options_.announce) + std::string(options_.send, 'p');
        std::cout << "channel " << number << ": open" << std::endl;
        write_some(state);
    }

    // Piece by piece, so that what the window let through is known when the probe ends.
    void write_some(channel_state_t& state) {
        // At most 32768 bytes at a time. The default 25165828 bytes take 768 full pieces and a
        // last one of 4 bytes.
        const std::size_t piece = std::min<std::size_t>(state.bytes.size() - state.taken, 32768);
        asio::async_write(*state.channel, asio::buffer(state.bytes.data() + state.taken, piece),
                          [this, &state](const boost::system::error_code& error, std::size_t count) {
                              // Added before the error is looked at, since a failed write may have
                              // sent part of its piece. While a piece is still pending its bytes
                              // are not counted: if the window stops after 40000 bytes, taken is
                              // 32768.
                              state.taken += count;
                              if (error) {
                                  std::cout << "channel " << state.number << ": ended" << std::endl;
                                  return;
                              }
                              if (state.taken == state.bytes.size()) {
                                  std::cout << "channel " << state.number << ": all " << state.taken << " bytes taken"
                                            << std::endl;
                                  // Just the writing ends here. The channel stays open, because
                                  // its state in channels_ still owns it.
                                  return;
                              }
                              write_some(state);
                          });
    }

    void report() {
        // Both the signal and the failing link lead here, and the counts are to be printed once.
        if (reported_) {
            return;
        }
        reported_ = true;
        for (const channel_state_t& state : channels_) {
            std::cout << "channel " << state.number << ": " << state.taken << " of " << state.bytes.size()
                      << " bytes taken" << std::endl;
        }
        // The connection exists only after authentication, so that is what decides the status.
        // Refused or ended channels do not change it.
        status_ = connection_ ? 0 : 1;
        io_.stop();
    }

    asio::io_context& io_;
    const options_t& options_;
    std::shared_ptr<tn::link::node_id_t> server_id_ = std::make_shared<tn::link::node_id_t>();
    vl::ssh::transport::transport_layer_creator_t creator_;
    std::unique_ptr<tn::link::client_auth_t> auth_;
    std::unique_ptr<connection_t> connection_;
    // Declared after connection_, so the channels are destroyed before the connection that they
    // came from.
    std::list<channel_state_t> channels_;
    asio::signal_set termination_;
    bool reported_ = false;
    int status_ = 1;
};

// The check-url mode: a node link as the daemon makes it, one channel, one question.
class url_asker_t : public tn::link::link_t::delegate_t, public tn::link::link_t::channel_delegate_t {
public:
    url_asker_t(asio::io_context& io, const options_t& options) : io_(io), options_(options) {}

    // The link arrives in the handshake's callback, which starts it with this object as delegate
    // and then asks. The handshake object is kept as a member because it has to outlive this
    // function.
    void start(asio::ip::tcp::socket socket) {
        handshake_ = std::make_unique<tn::link::client_handshake_t>(
            io_, credentials, std::move(socket),
            [this](std::exception_ptr error, tn::link::node_id_t, std::unique_ptr<tn::link::link_t> link) {
                if (error) {
                    std::cout << "failed: " << tn::util::exception_message(error) << std::endl;
                    io_.stop();
                    return;
                }
                link_ = std::move(link);
                // Started before ask(), so that the delegate is in place when the channel is
                // requested.
                link_->start(this);
                ask();
            });
    }

    void on_link_closed(std::exception_ptr error) override {
        std::cout << "link ended: " << tn::util::exception_message(error) << std::endl;
        io_.stop();
    }
    void on_message(asio::const_buffer message) override {
        tn::channel::url::UplinkMessage answer;
        // An answer that cannot be parsed still ends the run, but leaves the status at 1.
        if (!answer.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
            std::cout << "unreadable answer" << std::endl;
        } else if (answer.has_url_result()) {
            std::cout << "answer " << answer.url_result().serial() << ": categories "
                      << answer.url_result().categories() << std::endl;
            status_ = 0;
        } else {
            // A message without a URL result is taken as an error answer. It gives status 0 as
            // well, because the node did reply.
            std::cout << "answer " << answer.error().serial() << ": error " << answer.error().what() << std::endl;
            status_ = 0;
        }
        // One question was asked, so the first message ends the run whatever it holds.
        io_.stop();
    }
    // If the channel ends before an answer came, status_ is still 1.
    void on_closed(std::exception_ptr error) override {
        std::cout << "channel ended: " << tn::util::exception_message(error) << std::endl;
        io_.stop();
    }

    int status() const { return status_; }

private:
    void ask() {
        // This object is also the channel's delegate, so the answer comes back through
        // on_message(). The question can only be sent from the callback, which supplies the
        // channel.
        link_->request_channel(
            tn::channel::url_channel.type_name, tn::channel::make_client_properties(tn::channel::url_channel), this,
            [this](std::exception_ptr error, asio::const_buffer, tn::link::link_t::channel_iterator channel) {
                if (error) {
                    std::cout << "channel refused: " << tn::util::exception_message(error) << std::endl;
                    io_.stop();
                    return;
                }
                tn::channel::url::ClientMessage question;
                // With a single question the serial need not be matched. on_message() prints the
                // one in the answer without comparing it.
                question.mutable_check_url()->set_serial(1);
                question.mutable_check_url()->set_url(options_.url);
                link_->send(channel, question.SerializeAsString());
            });
    }

    asio::io_context& io_;
    const options_t& options_;
    std::unique_ptr<tn::link::client_handshake_t> handshake_;
    std::unique_ptr<tn::link::link_t> link_;
    int status_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    namespace po = boost::program_options;
    options_t options;
    po::options_description described("frame-probe options");
    described.add_options()("mode", po::value(&options.mode)->required(), "partial or check-url")(
        "port", po::value(&options.port)->required(), "the node's port on 127.0.0.1")(
        "channels", po::value(&options.channels), "partial: channels to open")(
        "announce", po::value(&options.announce), "partial: the length each frame announces")(
        "send", po::value(&options.send), "partial: the bytes of each frame sent")(
        "type", po::value(&options.type), "partial: the kind of channel (url, engine, file, update)")(
        "bind", po::value(&options.bind), "the local address to connect from")("url", po::value(&options.url),
                                                                               "check-url: the URL to ask about");
    // Lets the mode be given as a bare first word: "partial --port 4000" sets mode to "partial"
    // and port to 4000.
    po::positional_options_description positional;
    positional.add("mode", 1);
    try {
        po::variables_map values;
        po::store(po::command_line_parser(argc, argv).options(described).positional(positional).run(), values);
        // Writes the values into options and throws if the mode or the port is missing, which ends
        // in the usage text and status 2.
        po::notify(values);
    } catch (const po::error& error) {
        std::cerr << error.what() << "\n" << described << std::endl;
        return 2;
    }
    // Checked before connecting, and in either mode, because connected() uses the descriptor
    // without a test of its own.
    if (descriptor_of(options.type) == nullptr) {
        std::cerr << "no such kind of channel: " << options.type << std::endl;
        return 2;
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    if (!options.bind.empty()) {
        // A socket must be open before it can be bound. Port 0 lets the system choose the local
        // port. Without --bind, connect() opens the socket itself.
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(options.bind), 0});
    }
    // Connects before the loop runs, so both modes are handed a socket that is already connected.
    socket.connect({asio::ip::make_address("127.0.0.1"), options.port});
    if (options.mode == "partial") {
        // Declared after io, so its timers, signals and channels are gone before the io_context
        // they use.
        partial_sender_t sender(io, options);
        sender.start(std::move(socket));
        io.run();
        return sender.status();
    }
    url_asker_t asker(io, options);
    asker.start(std::move(socket));
    io.run();
    return asker.status();
}
