// dns-bench ADDRESS PORT [QUESTIONS]: asks ADDRESS:PORT the SRV question
// _x._tcp.example.test QUESTIONS times (20000 by default) with 1 and with 64 questions
// outstanding, first through the query manager (one thread, one event loop), then through
// res_nquery (one thread per outstanding question, each with its own resolver state), and
// prints questions per second, p50 and p99 latency and the CPU time of this process per
// question for each run. Only the asking is timed; set-up and thread start are not.
#include "vl/dns/client/query_manager.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/resource.h>

namespace {

using clock_type = std::chrono::steady_clock;
const char* const question_name = "_x._tcp.example.test";

// RUSAGE_SELF covers all threads of the process, so the work of the resolver threads in run_libc
// is counted as well.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Result of one run. A failed question still leaves its latency in the list, so the list's size is
// the number of questions finished, and failures is a subset of it.
struct figures_t {
    double seconds = 0;
    double cpu = 0;
    std::vector<double> latencies;  // microseconds
    std::size_t failures = 0;
};

// Sorts the latencies in place, which is why it takes the figures by non-const reference.
void report(const char* who, std::size_t outstanding, figures_t& figures) {
    std::sort(figures.latencies.begin(), figures.latencies.end());
    // Picks the sample at the truncated rank q * (size - 1). With 20000 samples, p50 reads index
    // 9999 (from 9999.5) and p99 index 19799 (from 19799.01). An empty list gives 0 instead of an
    // index computed from a wrapped size.
    const auto at = [&](double q) {
        return figures.latencies.empty()
                   ? 0.0
                   : figures.latencies[static_cast<std::size_t>(q * (figures.latencies.size() - 1))];
    };
    const double n = static_cast<double>(figures.latencies.size());
    std::printf(
        "%-14s outstanding %3zu: %9.0f questions/s  p50 %7.1f us  p99 %7.1f us  cpu %6.1f us/question  failures %zu\n",
        who, outstanding, n / figures.seconds, at(0.5), at(0.99), 1e6 * figures.cpu / n, figures.failures);
}

// Keeps a fixed number of questions in flight on one thread: the first ones are started by a loop,
// and each completion starts the next until total is reached.
figures_t run_engine(const boost::asio::ip::address& address, std::uint16_t port, std::size_t total,
                     std::size_t outstanding) {
    boost::asio::io_context io;
    const auto manager = vl::dns::client::query_manager_t::make(io, vl::dns::client::options_t{});
    auto servers = vl::dns::client::ns_set_t::make();
    servers->add(address, port);
    figures_t figures;
    figures.latencies.reserve(total);
    std::size_t started = 0;
    // Held in a std::function so that the completion callback can call it again. It refers to
    // locals of this function, which stay alive until io.run() has returned.
    std::function<void()> ask = [&] {
        ++started;
        const auto start = clock_type::now();
        manager->async_query(
            servers, vl::dns::client::query_t::make(question_name, vl::dns::rtype_t::srv, vl::dns::rclass_t::in, 0x10),
            [&, start](const std::shared_ptr<vl::dns::client::query_t>& query, const boost::system::error_code& error) {
                figures.latencies.push_back(
                    std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
                // The server asked must hold exactly two answers for the question; another number
                // counts as a failure even without an error.
                if (error || query->response.answers.size() != 2) {
                    ++figures.failures;
                }
                // started counts questions asked, not answered. With a total of 20000 and 64
                // outstanding, 64 come from the loop below and 19936 from here; the last 64
                // completions start nothing.
                if (started < total) {
                    ask();
                }
            });
    };
    const double cpu_start = cpu_seconds();
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < outstanding; ++i) {
        ask();
    }
    // Returns once the loop has no work left, so the time includes the tail in which fewer
    // questions than outstanding are in flight.
    io.run();
    figures.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    figures.cpu = cpu_seconds() - cpu_start;
    manager->stop();
    return figures;
}

// Runs one blocking resolver thread per outstanding question. Each thread writes only its own slot
// of latencies and failures, so only the three atomics are shared while they run.
figures_t run_libc(const std::string& address, std::uint16_t port, std::size_t total, std::size_t outstanding) {
    std::vector<std::vector<double>> latencies(outstanding);
    std::vector<std::size_t> failures(outstanding, 0);
    // Hands out the questions: fetch_add returns the old value, so the values 0 to total - 1 each
    // allow one query, and every thread leaves on the first value past that.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> go{false};
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < outstanding; ++t) {
        threads.emplace_back([&, t] {
            struct __res_state state {};
            ::res_ninit(&state);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &server.sin_addr);
            // Replaces the name servers that res_ninit took from the system configuration, so that
            // only the server under test is asked.
            state.nsaddr_list[0] = server;
            state.nscount = 1;
            state.options |= RES_DEFAULT;
            unsigned char answer[4096];
            ++ready;
            // Holds the thread, already set up, until the clock has been started.
            while (!go) {
                std::this_thread::yield();
            }
            while (next.fetch_add(1) < total) {
                const auto start = clock_type::now();
                const int size = ::res_nquery(&state, question_name, ns_c_in, ns_t_srv, answer, sizeof answer);
                latencies[t].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
                ns_msg message;
                // The size is checked first because -1 is no length to parse. The test for two
                // answers matches the one in run_engine, which keeps the failure counts
                // comparable.
                if (size < 0 || ::ns_initparse(answer, size, &message) < 0 || ns_msg_count(message, ns_s_an) != 2) {
                    ++failures[t];
                }
            }
            ::res_nclose(&state);
        });
    }
    // Waits for every thread to finish its set-up, so that neither clock covers it.
    while (ready < outstanding) {
        std::this_thread::yield();
    }
    figures_t figures;
    const double cpu_start = cpu_seconds();
    const auto start = clock_type::now();
    go = true;
    // Joining makes the threads' plain writes visible here, so the vectors can be merged below
    // without a lock.
    for (auto& thread : threads) {
        thread.join();
    }
    figures.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    figures.cpu = cpu_seconds() - cpu_start;
    for (std::size_t t = 0; t < outstanding; ++t) {
        figures.latencies.insert(figures.latencies.end(), latencies[t].begin(), latencies[t].end());
        figures.failures += failures[t];
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dns-bench ADDRESS PORT [QUESTIONS]\n");
        return 2;
    }
    const std::string address = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::size_t total = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20000;
    // Both ways are measured at the same load before it rises, so each pair of printed lines can
    // be compared directly.
    for (const std::size_t outstanding : {std::size_t{1}, std::size_t{64}}) {
        auto engine = run_engine(boost::asio::ip::make_address(address), port, total, outstanding);
        report("query manager", outstanding, engine);
        auto libc = run_libc(address, port, total, outstanding);
        report("res_nquery", outstanding, libc);
    }
    return 0;
}
