// Flush time of a burst: N small messages queued on one IPC link in one loop turn, written
// through a Unix socket pair and read on the same thread by a plain reader, until the last
// send's completion has run. Writing a burst must cost time linear in N.
//
// Usage: burst-flush-bench [message bytes] [N...]   (defaults: 16, 10000 100000 1000000)

#include "tn/io/ipc_link.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;
using stream_t = tn::io::length_prefixed_message_stream_t<socket_t>;

// Rethrowing in on_error turns a link failure into an exception, so the run ends instead of
// waiting for completions that will not come.
class ignoring_delegate_t : public tn::io::ipc_link_t::delegate_t {
public:
    void on_message(const char*, int) override {}
    void on_error(std::exception_ptr error) override { std::rethrow_exception(error); }
};

// User plus system time of the whole process so far, in seconds; only the difference between two
// calls measures a stretch of work.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct figures_t {
    double wall_seconds;
    double cpu_seconds;
};

figures_t flush_burst(std::size_t count, std::uint32_t size) {
    boost::asio::io_context io;
    socket_t ours(io);
    socket_t theirs(io);
    boost::asio::local::connect_pair(ours, theirs);

    ignoring_delegate_t delegate;
    // The link keeps a pointer to the delegate, so the delegate is declared first and destroyed
    // after it.
    tn::io::ipc_link_t link(&delegate, std::make_unique<stream_t>(std::move(ours)));

    // Each message travels with a four-byte length in front: 10000 messages of 16 bytes make 10000
    // * 20 = 200000 bytes.
    const std::size_t expected = count * (4 + std::size_t{size});
    std::size_t received = 0;
    std::vector<char> buffer(1 << 20);
    // A named std::function lets the completion handler start the next read. Everything is
    // captured by reference, so these locals must stay in place while a read is pending.
    std::function<void()> read_on = [&] {
        theirs.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t n) {
            if (error) {
                throw boost::system::system_error(error);
            }
            received += n;
            // No new read starts once the last byte is in, so none is pending when the function
            // returns.
            if (received < expected) {
                read_on();
            }
        });
    };
    read_on();

    std::size_t completed = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    // The loop does not run between these sends, so the whole burst is queued before any
    // completion can be counted. Allocating and filling the messages is part of the measured time.
    for (std::size_t i = 0; i < count; ++i) {
        tn::io::message_buffer_t message(size);
        std::memset(message.data.get(), 'm', size);
        link.send(std::move(message), [&completed](std::exception_ptr) { ++completed; });
    }
    // Both conditions are needed: a send can complete while its bytes still wait in the socket for
    // the reader.
    while (completed < count || received < expected) {
        io.run_one();
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count(),
            cpu_seconds() - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t size = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 16;
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (counts.empty()) {
        counts = {10'000, 100'000, 1'000'000};
    }
    std::printf("%12s %14s %14s %14s\n", "messages", "wall s", "cpu s", "ns/message");
    for (const std::size_t count : counts) {
        const figures_t figures = flush_burst(count, size);
        // With linear cost the last column stays about level as the count grows; 0.02 s for 10000
        // messages prints as 2000 ns.
        std::printf("%12zu %14.3f %14.3f %14.1f\n", count, figures.wall_seconds, figures.cpu_seconds,
                    figures.wall_seconds * 1e9 / static_cast<double>(count));
    }
}
