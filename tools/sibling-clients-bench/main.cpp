// Throughput and latency of the daemon's clients of its sibling daemons, each against its
// stand-in process over a Unix socket:
// - URL checks per second and the latency of each check (from `check_url` to its callback)
//   with 1, 16 and 256 checks outstanding, over one connection;
// - network-check MB/s of one 64 MiB job, sent in pieces of 32768 bytes as the file verdict
//   scanner sends them, from the first piece to the report.
// Only the data phase is timed: the connection is made and used once before. The CPU times
// are those of this process (client, event loop, framing) and of the stand-in process
// (parsing, answering, and for the network check the search of the data for its markers).
//
// Usage: sibling-clients-bench [url-checks] [megabytes]   (defaults 20000 and 64)

#include "tn/io/local_connect.hpp"
#include "tn/netcheck/netcheck.hpp"
#include "tn/urlcheck/urlcheck.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// A stand-in started from the build tree, told to stop at the end.
class standin_t {
public:
    standin_t(const std::string& script, const std::string& socket_path) : socket_path_(socket_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);  // the stand-in's lines of every message
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            const std::string program = std::string(TARND_TOOLS_DIR) + "/" + script;
            ::execl("/usr/bin/python3", "python3", program.c_str(), "--socket", socket_path.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!std::filesystem::exists(socket_path)) {
            throw std::runtime_error("stand-in did not start: " + script);
        }
    }
    ~standin_t() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // User and system time of the stand-in so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

private:
    std::string socket_path_;
    pid_t pid_ = -1;
};

double own_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Links straight to the stand-ins' sockets, delivered on a later turn of the loop.
class provider_t : public tn::urlcheck::urlcheck_t::link_provider_t, public tn::netcheck::netcheck_t::link_provider_t {
public:
    provider_t(boost::asio::io_context& io, std::string urlcheck_path, std::string ncheck_path)
        : io_(io), urlcheck_path_(std::move(urlcheck_path)), ncheck_path_(std::move(ncheck_path)) {}

    void get_urlcheck_link(tn::urlcheck::urlcheck_t::link_callback_t callback) override {
        deliver(urlcheck_path_, std::move(callback));
    }
    void get_netcheck_link(tn::netcheck::netcheck_t::link_callback_t callback) override {
        deliver(ncheck_path_, std::move(callback));
    }

private:
    template <typename Callback>
    void deliver(const std::string& path, Callback callback) {
        boost::asio::post(io_, [this, path, callback = std::move(callback)] {
            callback(nullptr, tn::io::connect_local_stream(io_, path));
        });
    }

    boost::asio::io_context& io_;
    std::string urlcheck_path_;
    std::string ncheck_path_;
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * double(values.size())))];
}

// Prints its figures unless `warm_up`.
void bench_url_checks(boost::asio::io_context& io, tn::urlcheck::urlcheck_t& client, const standin_t& checker,
                      int total, int outstanding, bool warm_up = false) {
    vl::IPAddressList addresses;
    addresses.add_ip()->set_address("198.51.100.7");
    std::vector<double> latencies;
    latencies.reserve(total);
    int started = 0;
    std::function<void()> start_one = [&] {
        const auto begin = clock_type::now();
        ++started;
        client.check_url(
            "http://adult.example/page", addresses,
            [&, begin](std::exception_ptr error, const google::protobuf::RepeatedField<int>&, const std::string&) {
                if (error) {
                    std::rethrow_exception(error);
                }
                latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - begin).count());
                if (started < total) {
                    start_one();
                }
            });
    };
    const double own_before = own_cpu_seconds();
    const double standin_before = checker.cpu_seconds();
    const auto begin = clock_type::now();
    for (int i = 0; i < outstanding && started < total; ++i) {
        start_one();
    }
    while (static_cast<int>(latencies.size()) < total) {
        io.run_one();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    if (warm_up) {
        return;
    }
    std::printf("url checks, %3d outstanding: %8.0f checks/s  p50 %8.1f us  p99 %8.1f us  "
                "(%d checks in %.3f s; cpu client %.2f s, stand-in %.2f s)\n",
                outstanding, total / seconds, percentile(latencies, 0.50), percentile(latencies, 0.99), total, seconds,
                own_cpu_seconds() - own_before, checker.cpu_seconds() - standin_before);
}

class job_owner_t : public tn::netcheck::netcheck_t::job_delegate_t {
public:
    void on_job_error(std::exception_ptr error) override { std::rethrow_exception(error); }
};

void bench_ncheck_job(boost::asio::io_context& io, tn::netcheck::netcheck_t& client, const standin_t& server,
                      std::size_t megabytes) {
    job_owner_t owner;
    const std::string piece(32768, 'x');
    const std::size_t pieces = megabytes * 1024 * 1024 / piece.size();

    // The link comes up with a first job.
    bool warmed = false;
    auto warm_up = client.start_job(owner);
    client.send_data(warm_up, "warm", [] {});
    client.scan(warm_up, {}, [&](vl::ScanReport) { warmed = true; });
    while (!warmed) {
        io.run_one();
    }
    client.cancel_job(warm_up);

    const double own_before = own_cpu_seconds();
    const double standin_before = server.cpu_seconds();
    const auto begin = clock_type::now();
    auto job = client.start_job(owner);
    // Each piece is given once the previous one's `done` has come, as the verdict scanner does.
    std::size_t given = 0;
    bool reported = false;
    std::uint64_t reported_size = 0;
    std::function<void()> give_next = [&] {
        if (given == pieces) {
            return client.scan(job, {}, [&](vl::ScanReport report) {
                reported_size = report.size();
                reported = true;
            });
        }
        ++given;
        client.send_data(job, piece, give_next);
    };
    give_next();
    while (!reported) {
        io.run_one();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    client.cancel_job(job);
    std::printf("network check, one job of %zu MiB in 32768-byte pieces: %.1f MB/s (%.3f s; report size %llu; "
                "cpu client %.2f s, stand-in %.2f s)\n",
                megabytes, double(pieces * piece.size()) / 1e6 / seconds, seconds,
                static_cast<unsigned long long>(reported_size), own_cpu_seconds() - own_before,
                server.cpu_seconds() - standin_before);
}

}  // namespace

int main(int argc, char** argv) {
    const int url_checks = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20000);
    const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/sibling-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    int status = 0;
    try {
        const std::string urlcheck_path = (dir / "urlcheck.sock").string();
        const std::string ncheck_path = (dir / "ncheck.sock").string();
        standin_t checker("urlcheck-standin/urlcheck_standin.py", urlcheck_path);
        standin_t server("ncheck-standin/ncheck_standin.py", ncheck_path);
        boost::asio::io_context io;
        provider_t provider(io, urlcheck_path, ncheck_path);
        tn::urlcheck::urlcheck_t urlcheck(io, provider);
        tn::netcheck::netcheck_t netcheck(io, 52, provider);

        bench_url_checks(io, urlcheck, checker, 10, 1, true);  // connects
        for (int outstanding : {1, 16, 256}) {
            bench_url_checks(io, urlcheck, checker, outstanding == 1 ? std::max(1, url_checks / 4) : url_checks,
                             outstanding);
        }
        bench_ncheck_job(io, netcheck, server, megabytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sibling-clients-bench: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
