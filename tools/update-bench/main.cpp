// update-bench: the two local update clients of the update channel benchmark (see run.sh).
// The source client connects to node B's update socket, announces the given file
// and serves its chunks from memory; the sink client connects to node A's socket and fetches
// the file in CHUNK_SIZE chunks with a window of requests outstanding, checking every byte.
// Once a first chunk has come through (A's uplink is linked), the data phase is timed: from
// the first request to the last answer. Prints "bytes seconds cpu_seconds", the CPU being this
// process's (both clients, parsing and checking included).
//
// Usage: update-bench <source socket> <sink socket> <file> [window]

#include "tarnd_channel_update.pb.h"
#include "tn/io/ipc_link.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/io/serialize_message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using tn::channel::update::FromServer;
using tn::channel::update::ToServer;
using socket_t = boost::asio::local::stream_protocol::socket;
using stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;

constexpr std::uint32_t chunk_size = tn::channel::update::CHUNK_SIZE;
const std::string file_id = "bench-file";

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One connection to a daemon's update socket; every FromServer goes to `on_message`.
class client_t : public tn::io::ipc_link_t::delegate_t {
public:
    client_t(boost::asio::io_context& io, const std::string& path) {
        socket_t socket(io);
        socket.connect(boost::asio::local::stream_protocol::endpoint(path));
        link_ = std::make_unique<tn::io::ipc_link_t>(this, std::make_unique<stream_t>(std::move(socket)));
    }

    void send(const ToServer& message) { link_->send(tn::io::serialize_message(message)); }

    std::function<void(const FromServer&)> on_received;

private:
    void on_message(const char* data, int size) override {
        FromServer message;
        if (!message.ParseFromArray(data, size)) {
            throw std::runtime_error("malformed FromServer");
        }
        on_received(message);
    }
    void on_error(std::exception_ptr error) override { std::rethrow_exception(error); }

    std::unique_ptr<tn::io::ipc_link_t> link_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: update-bench <source socket> <sink socket> <file> [window]\n";
        return 2;
    }
    std::ifstream input(argv[3], std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input && !input.eof()) {
        std::cerr << "update-bench: cannot read " << argv[3] << "\n";
        return 2;
    }
    const std::uint64_t size = content.size();
    const std::uint32_t window = argc > 4 ? static_cast<std::uint32_t>(std::stoul(argv[4])) : 16;
    const std::uint32_t chunk_count = static_cast<std::uint32_t>((size + chunk_size - 1) / chunk_size);

    const auto piece = [&](std::uint32_t chunk) {
        return std::string_view(content).substr(std::uint64_t{chunk} * chunk_size, chunk_size);
    };

    boost::asio::io_context io;
    client_t source(io, argv[1]);
    source.on_received = [&](const FromServer& request) {
        if (request.tag() != FromServer::GET_FILE_CHUNK_REQUEST) {
            return;
        }
        for (const std::uint32_t chunk : request.chunks()) {
            ToServer answer;
            answer.set_tag(ToServer::GET_FILE_CHUNK_RESPONSE);
            answer.set_file_id(request.file_id());
            answer.set_chunk(chunk);
            answer.set_data(piece(chunk).data(), piece(chunk).size());
            source.send(answer);
        }
    };
    ToServer announcement;
    announcement.set_tag(ToServer::MY_ZONES_NOTIFICATION);
    auto* file = announcement.add_files();
    file->set_id(file_id);
    file->set_size(size);
    source.send(announcement);

    client_t sink(io, argv[2]);
    const auto ask = [&](std::uint32_t chunk) {
        ToServer request;
        request.set_tag(ToServer::GET_FILE_CHUNK_REQUEST);
        request.set_file_id(file_id);
        request.add_chunks(chunk);
        sink.send(request);
    };

    boost::asio::steady_timer retry(io);
    bool timing = false;
    std::uint32_t next = 0, received = 0;
    std::chrono::steady_clock::time_point started;
    double cpu_at_start = 0;
    sink.on_received = [&](const FromServer& answer) {
        if (answer.tag() != FromServer::GET_FILE_CHUNK_RESPONSE) {
            return;
        }
        if (!timing) {
            if (answer.has_error()) {  // the uplink is not linked yet: ask again shortly
                retry.expires_after(std::chrono::milliseconds(50));
                retry.async_wait([&](const boost::system::error_code&) { ask(0); });
                return;
            }
            timing = true;
            started = std::chrono::steady_clock::now();
            cpu_at_start = cpu_seconds();
            for (; next < std::min(window, chunk_count); ++next) {
                ask(next);
            }
            return;
        }
        if (answer.has_error() || answer.data() != piece(answer.chunk())) {
            throw std::runtime_error("chunk " + std::to_string(answer.chunk()) + " is wrong");
        }
        if (++received == chunk_count) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::cout << size << " " << seconds << " " << cpu_seconds() - cpu_at_start << std::endl;
            io.stop();
            return;
        }
        if (next < chunk_count) {
            ask(next++);
        }
    };
    ask(0);
    io.run();
    return 0;
}
