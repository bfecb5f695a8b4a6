#include "tn/service/local_endpoint.hpp"

#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/io/local_connect.hpp"
#include "tn/service/socket_group.hpp"
#include "tn/util/log.hpp"

#include <boost/system/system_error.hpp>

#include <utility>

#include <sys/stat.h>

namespace tn::service {

namespace {

// What a local client may send at once before the stream's buffer grows.
constexpr std::uint32_t receive_buffer_size = 4096;

// The process's file-mode mask for the life of the object.
class scoped_umask_t {
public:
    explicit scoped_umask_t(mode_t mask) : previous_(::umask(mask)) {}
    scoped_umask_t(const scoped_umask_t&) = delete;
    scoped_umask_t& operator=(const scoped_umask_t&) = delete;
    ~scoped_umask_t() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace

local_endpoint_t::local_endpoint_t(io::local_acceptor_t::delegate_t& delegate, boost::asio::io_context& io,
                                   std::string log_prefix)
    : delegate_(delegate), io_(io), log_prefix_(std::move(log_prefix)) {}

local_endpoint_t::~local_endpoint_t() = default;

void local_endpoint_t::follow(const std::string& path, const std::string& group) {
    if (path == path_) {
        return;
    }
    // From here the endpoint either listens on the new path with its group or nowhere.
    listener_.reset();
    path_.clear();
    if (path.empty()) {
        util::log_notice(log_prefix_, "not accepting local clients");
        return;
    }
    if (path.size() > io::max_socket_path_size) {
        throw boost::system::system_error(make_error_code(boost::system::errc::filename_too_long),
                                          "Cannot bind to " + path);
    }
    // Destroying a listener that did not get its group removes its socket file again.
    auto listener = std::make_unique<io::local_acceptor_t>(&delegate_, io_);
    {
        const scoped_umask_t mask(006);
        listener->open(io::local_acceptor_t::endpoint_t(path));
    }
    set_socket_group(path, group);
    listener_ = std::move(listener);
    path_ = path;
    util::log_notice(log_prefix_, "accepting local clients at ", path);
}

std::unique_ptr<io::message_stream_t> local_client_stream(io::local_acceptor_t::socket_t client) {
    using stream_t = io::length_prefixed_message_stream_t<io::local_acceptor_t::socket_t>;
    return std::make_unique<stream_t>(std::move(client), receive_buffer_size);
}

}  // namespace tn::service
