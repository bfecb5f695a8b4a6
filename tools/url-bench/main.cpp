// url-bench: the URL checks of the URL channel benchmark (see run.sh). One client, the
// daemon's own client of the URL checker, checks the same URL with the same two addresses
// against each named socket in turn: the URL checker stand-in itself (direct) and node A's
// URL-check adaptor (uplink: A -> SSH link -> B -> B's client of the same stand-in). Both
// sockets speak the same protocol, so the client and its work are the same on both paths.
//
// Each socket is connected and used before its data phase; only the data phase is timed,
// from the first check to the last answer, with 1, 16 and 256 checks outstanding. For every
// phase it prints checks/s, the latency of one check (check_url to its callback) at p50 and
// p99, and the CPU spent per check by this process (client, event loop, framing) and by each
// named process (user and system time from /proc, its threads included).
//
// Usage: url-bench <checks> <rounds> path:<name>=<socket>... [cpu:<name>=<pid>...] [out:<n>...]
//   The phase with 1 outstanding makes a quarter of <checks>. Rounds go through every path and
//   every number outstanding (1, 16 and 256 unless named by out:) in turn; the summary gives
//   the median round of each.

#include "list.pb.h"
#include "tn/io/local_connect.hpp"
#include "tn/urlcheck/urlcheck.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const char* const checked_url = "http://adult.example/page";

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of a process so far, in seconds (every thread of it).
double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (content.empty()) {
        throw std::runtime_error("no process " + std::to_string(pid));
    }
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Connections to one socket, delivered on a later turn of the loop as the client expects.
class socket_provider_t : public tn::urlcheck::urlcheck_t::link_provider_t {
public:
    socket_provider_t(boost::asio::io_context& io, std::string path) : io_(io), path_(std::move(path)) {}

    void get_urlcheck_link(tn::urlcheck::urlcheck_t::link_callback_t callback) override {
        boost::asio::post(io_, [this, callback = std::move(callback)] {
            callback(nullptr, tn::io::connect_local_stream(io_, path_));
        });
    }

private:
    boost::asio::io_context& io_;
    std::string path_;
};

struct named_process_t {
    std::string name;
    int pid;
};

struct path_t {
    std::string name;
    std::unique_ptr<socket_provider_t> provider;
    std::unique_ptr<tn::urlcheck::urlcheck_t> client;
};

// One data phase's figures; CPU in microseconds per check, by process name ("client" first).
struct phase_t {
    double rate = 0;
    double p50 = 0;
    double p99 = 0;
    std::vector<std::pair<std::string, double>> cpu;
};

double percentile(std::vector<double>& sorted, double share) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * double(sorted.size())))];
}

// Makes `total` checks with `outstanding` in flight and waits for every answer; a failed check
// ends the run.
phase_t run_phase(boost::asio::io_context& io, tn::urlcheck::urlcheck_t& client, int total, int outstanding,
                  const std::vector<named_process_t>& processes) {
    vl::IPAddressList addresses;
    addresses.add_ip()->set_address("192.0.2.1");
    addresses.add_ip()->set_address("2001:db8::1");
    std::vector<double> latencies;
    latencies.reserve(total);
    int started = 0;
    std::function<void()> start_one = [&] {
        const auto begin = clock_type::now();
        ++started;
        client.check_url(
            checked_url, addresses,
            [&, begin](std::exception_ptr error, const google::protobuf::RepeatedField<int>& categories,
                       const std::string&) {
                if (error) {
                    std::rethrow_exception(error);
                }
                if (categories.size() != 1 || categories[0] != 3) {
                    throw std::runtime_error("unexpected categories");
                }
                latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
                if (started < total) {
                    start_one();
                }
            });
    };
    std::vector<double> cpu_before;
    for (const auto& process : processes) {
        cpu_before.push_back(process_cpu_seconds(process.pid));
    }
    const double own_before = own_cpu_seconds();
    const auto begin = clock_type::now();
    for (int i = 0; i < outstanding && started < total; ++i) {
        start_one();
    }
    while (static_cast<int>(latencies.size()) < total) {
        io.run_one();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    phase_t phase;
    phase.cpu.emplace_back("client", (own_cpu_seconds() - own_before) / total * 1e6);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        phase.cpu.emplace_back(processes[i].name,
                               (process_cpu_seconds(processes[i].pid) - cpu_before[i]) / total * 1e6);
    }
    std::sort(latencies.begin(), latencies.end());
    phase.rate = total / seconds;
    phase.p50 = percentile(latencies, 0.50);
    phase.p99 = percentile(latencies, 0.99);
    return phase;
}

void print_phase(const std::string& path, int outstanding, const phase_t& phase) {
    std::printf("%-7s %4d %9.0f %9.1f %9.1f ", path.c_str(), outstanding, phase.rate, phase.p50, phase.p99);
    for (const auto& [name, cpu] : phase.cpu) {
        std::printf(" %s %.1f", name.c_str(), cpu);
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::pair<std::string, std::string> split_setting(const std::string& text, const std::string& prefix) {
    const auto equals = text.find('=');
    if (text.rfind(prefix, 0) != 0 || equals == std::string::npos) {
        throw std::runtime_error("bad argument: " + text);
    }
    return {text.substr(prefix.size(), equals - prefix.size()), text.substr(equals + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: url-bench <checks> <rounds> path:<name>=<socket>... [cpu:<name>=<pid>...] [out:<n>...]\n");
        return 2;
    }
    try {
        const int checks = std::atoi(argv[1]);
        const int rounds = std::atoi(argv[2]);
        boost::asio::io_context io;
        std::vector<path_t> paths;
        std::vector<named_process_t> processes;
        std::vector<int> outstanding_counts;
        for (int i = 3; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument.rfind("out:", 0) == 0) {
                outstanding_counts.push_back(std::stoi(argument.substr(4)));
                continue;
            }
            if (argument.rfind("cpu:", 0) == 0) {
                auto [name, pid] = split_setting(argument, "cpu:");
                processes.push_back({name, std::stoi(pid)});
                continue;
            }
            auto [name, socket] = split_setting(argument, "path:");
            auto provider = std::make_unique<socket_provider_t>(io, socket);
            auto client = std::make_unique<tn::urlcheck::urlcheck_t>(io, *provider);
            paths.push_back({name, std::move(provider), std::move(client)});
        }

        if (outstanding_counts.empty()) {
            outstanding_counts = {1, 16, 256};
        }

        // Connects each path and, through the uplink, has A's channel to B opened.
        for (auto& path : paths) {
            run_phase(io, *path.client, 512, 16, processes);
        }
        std::printf("path     out  checks/s   p50 us    p99 us   CPU us per check\n");
        std::map<std::pair<std::string, int>, std::vector<phase_t>> phases;
        for (int round = 0; round < rounds; ++round) {
            for (int outstanding : outstanding_counts) {
                for (auto& path : paths) {
                    const int total = outstanding == 1 ? checks / 4 : checks;
                    auto phase = run_phase(io, *path.client, total, outstanding, processes);
                    print_phase(path.name, outstanding, phase);
                    phases[{path.name, outstanding}].push_back(std::move(phase));
                }
            }
        }
        std::printf("median round of %d, by checks/s:\n", rounds);
        for (int outstanding : outstanding_counts) {
            for (const auto& path : paths) {
                auto& runs = phases[{path.name, outstanding}];
                std::sort(runs.begin(), runs.end(), [](const phase_t& a, const phase_t& b) { return a.rate < b.rate; });
                print_phase(path.name, outstanding, runs[runs.size() / 2]);
            }
        }
        // The bound: the rate at which the stand-in, busy on one core, could answer at the CPU
        // it spent per check in that phase.
        for (int outstanding : outstanding_counts) {
            for (const auto& path : paths) {
                const auto& median = phases[{path.name, outstanding}][rounds / 2];
                for (const auto& [name, cpu] : median.cpu) {
                    if (name == "standin" && cpu > 0) {
                        std::printf("%-7s %4d: stand-in bound %.0f checks/s, reached %.2f\n", path.name.c_str(),
                                    outstanding, 1e6 / cpu, median.rate * cpu / 1e6);
                    }
                }
            }
            if (paths.size() == 2) {
                std::printf("%s / %s at %d outstanding: %.2f\n", paths[1].name.c_str(), paths[0].name.c_str(),
                            outstanding,
                            phases[{paths[1].name, outstanding}][rounds / 2].rate /
                                phases[{paths[0].name, outstanding}][rounds / 2].rate);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "url-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
