#include "tn/dns/load_config.hpp"

#include "tn/dns/resolvconf_parser.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace tn::dns {

namespace {

[[noreturn]] void throw_errno(const std::string& context) {
    throw boost::system::system_error(errno, boost::system::system_category(), context);
}

class file_t {
public:
    explicit file_t(int fd) : fd_(fd) {}
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;
    ~file_t() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

config_t load_config(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_errno("Cannot open " + path);
    }
    const file_t file(fd);

    // Fills a configuration from the parser's entries.
    class resolver_callback_t : public resolvconf_parser_t::callback_t {
    public:
        explicit resolver_callback_t(config_t* config) : config_(config) {}

        // An IPv6 address (with an optional "%" scope), else a dotted-decimal IPv4 address;
        // anything else is dropped.
        void on_nameserver(const std::string& address) override {
            boost::system::error_code error;
            const auto v6 = boost::asio::ip::make_address_v6(address, error);
            if (!error) {
                config_->name_servers.emplace_back(v6);
                return;
            }
            const auto v4 = boost::asio::ip::make_address_v4(address, error);
            if (!error) {
                config_->name_servers.emplace_back(v4);
            }
        }
        void on_search(std::vector<std::string>&& words) override { config_->search = std::move(words); }
        void on_attempts(std::uint32_t value) override { config_->attempts = value; }
        void on_timeout(std::uint32_t value) override { config_->timeout = value; }
        void on_ndots(std::uint32_t value) override { config_->ndots = value; }

    private:
        config_t* config_;
    };

    config_t config;
    resolver_callback_t callback(&config);
    resolvconf_parser_t parser(callback);
    char buffer[1024];
    for (;;) {
        const ssize_t count = ::read(file.fd(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("Cannot read " + path);
        }
        if (count == 0) {
            break;
        }
        parser.parse(buffer, static_cast<std::size_t>(count));
    }
    parser.finish();

    if (config.name_servers.empty()) {
        throw std::runtime_error(path + ": No nameservers configured");
    }
    return config;
}

}  // namespace tn::dns
