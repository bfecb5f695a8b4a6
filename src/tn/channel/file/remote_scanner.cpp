/*
 * Judges a local file by hashing it through an open descriptor and asking the uplink for a verdict
 * on the digest. Each waiting scan is a node in a list kept under its SHA-1, and the uplink holds
 * a pointer to that node so it can read pieces through the same descriptor. The verdict comes back
 * through on_verdict, which removes the node before calling the user. A file that cannot be opened
 * or read never reaches the uplink; its error is posted instead.
 */
#include "tn/channel/file/remote_scanner.hpp"

#include "tn/channel/engine/os/scanned_file.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace tn::channel::file {

namespace {

struct digest_t {
    std::string sha1;
    std::uint64_t size = 0;
};

// The running size doubles as the next read offset. With full reads, a 70000-byte file gives 65536
// bytes at offset 0, 4464 at 65536, then 0 at 70000, which ends the loop. The digest is returned
// as raw bytes, not hexadecimal.
digest_t read_digest(int fd, const std::string& path) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("Cannot compute SHA-1");
    }
    digest_t digest;
    std::array<char, 65536> block;
    for (;;) {
        const ssize_t count = ::pread(fd, block.data(), block.size(), static_cast<off_t>(digest.size));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw boost::system::system_error(errno, boost::system::system_category(), "Cannot read " + path);
        }
        if (count == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count));
        digest.size += static_cast<std::uint64_t>(count);
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), bytes, &length);
    digest.sha1.assign(reinterpret_cast<const char*>(bytes), length);
    return digest;
}

}  // namespace

remote_scanner_t::remote_scanner_t(boost::asio::io_context& io, uplink_t& uplink) : io_(io), uplink_(uplink) {}

remote_scanner_t::~remote_scanner_t() {
    // Posted open errors are dropped first; then the uplink must forget each request, because it
    // holds pointers to the scans and callbacks that use this object.
    callback_wrapper_t::cancel();
    for (const auto& [sha1, scans] : scans_) {
        for (const scan_t& scan : scans) {
            uplink_.cancel(scan.request);
        }
    }
}

void remote_scanner_t::scan(const boost::filesystem::path& path, callback_t callback) {
    util::unique_fd_t fd;
    digest_t digest;
    try {
        fd = engine::os::open_regular_file(path.string(), false);
        digest = read_digest(fd.get(), path.string());
    } catch (const std::exception&) {
        boost::asio::post(io_, wrap([callback = std::move(callback), error = std::current_exception()] {
                              callback(error, Answer::Unknown{});
                          }));
        return;
    }
    scans_t& scans = scans_[digest.sha1];
    // A list keeps its nodes in place, so the iterator and the content pointer given to the uplink
    // stay valid while other scans come and go.
    const auto scan = scans.emplace(scans.end());
    scan->fd = std::move(fd);
    scan->callback = std::move(callback);
    scan->request = uplink_.ask(digest.sha1, digest.size, *scan,
                                [this, sha1 = digest.sha1, scan](std::exception_ptr error, const verdict_t& verdict) {
                                    on_verdict(sha1, scan, error, verdict);
                                });
}

void remote_scanner_t::on_verdict(const std::string& sha1, scans_t::iterator scan, const std::exception_ptr& error,
                                  const verdict_t& verdict) {
    // Erasing the scan destroys its callback and descriptor, so the callback is moved out first.
    // It runs last, when the maps are consistent again and it may start a new scan.
    const callback_t callback = std::move(scan->callback);
    const auto same_file = scans_.find(sha1);
    same_file->second.erase(scan);
    if (same_file->second.empty()) {
        scans_.erase(same_file);
    }
    callback(error, verdict);
}

std::string remote_scanner_t::scan_t::read(std::uint64_t offset, std::uint64_t count) {
    std::string data(count, '\0');
    std::uint64_t done = 0;
    // A short read is continued: if 20000 of 32768 bytes arrive, the next call asks for 12768 at
    // offset + 20000.
    while (done < count) {
        const ssize_t got = ::pread(fd.get(), data.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw boost::system::system_error(errno, boost::system::system_category(), "Cannot read scanned file");
        }
        if (got == 0) {
            throw std::runtime_error("Scanned file is shorter than when it was judged");
        }
        done += static_cast<std::uint64_t>(got);
    }
    return data;
}

}  // namespace tn::channel::file
