#pragma once

#include "tn/channel/file/uplink.hpp"
#include "tn/channel/file/verdict.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/unique_fd.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace tn::channel::file {

// Verdicts on local files from the uplink node: a file is read once for its size and SHA-1
// and stays open while the uplink node fetches its pieces, so the pieces are of the file that
// was judged even if its name is given to another file meanwhile. The uplink must outlive
// the scanner; destroying the scanner cancels its requests and calls no callback.
class remote_scanner_t : private util::callback_wrapper_t {
public:
    using callback_t = std::function<void(std::exception_ptr error, const verdict_t& verdict)>;

    remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink);
    remote_scanner_t(const remote_scanner_t&) = delete;
    remote_scanner_t& operator=(const remote_scanner_t&) = delete;
    ~remote_scanner_t();

    // The callback runs exactly once, later (never from inside `scan`): with the uplink's
    // verdict, or with the error of opening or reading the file or of the uplink. Only regular
    // files are read; the digest is computed on the event loop.
    void scan(const boost::filesystem::path& path, callback_t callback);

private:
    struct scan_t : uplink_t::content_t {
        util::unique_fd_t fd;
        callback_t callback;
        uplink_t::request_id_t request = 0;
        std::string read(std::uint64_t offset, std::uint64_t size) override;
    };
    using scans_t = std::list<scan_t>;

    void on_verdict(const std::string& sha1, scans_t::iterator scan, const std::exception_ptr& error,
                    const verdict_t& verdict);

    boost::asio::io_context& io_;
    uplink_t& uplink_;
    std::map<std::string, scans_t> scans_;  // by SHA-1
};

}  // namespace tn::channel::file
