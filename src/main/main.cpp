// velto-tarnd: the node-network daemon of the suite.

#include "cf/error.hpp"
#include "cf/log.hpp"
#include "cf/process.hpp"
#include "cf/standalone.hpp"
#include "tn/util/log.hpp"
#include "version.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>

namespace {

const char program_name[] = "velto-tarnd";

// The inherited, already connected socket to BrannD named by COM_VELTO_MONITOR, or
// command-line mode when the variable is not set.
boost::asio::local::stream_protocol::socket open_brannd_socket(boost::asio::io_context& io, int argc,
                                                               char** argv) {
    const char* monitor = std::getenv("COM_VELTO_MONITOR");
    if (!monitor) {
        cf_run_standalone(program_name, TARND_VERSION, argc, argv);
    }
    int fd = 0;
    try {
        fd = boost::lexical_cast<int>(monitor);
    } catch (const boost::bad_lexical_cast&) {
        tn::util::log_error("COM_VELTO_MONITOR is not a descriptor number: \"", monitor, "\"");
        throw;
    }
    while (::fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        if (errno != EINTR) {
            throw boost::system::system_error(errno, boost::system::system_category(), "fcntl");
        }
    }
    boost::asio::local::stream_protocol::socket socket(io);
    boost::system::error_code error;
    socket.assign(boost::asio::local::stream_protocol(), fd, error);
    if (error) {
        throw boost::system::system_error(error, "assign");
    }
    return socket;
}

// Daemon mode: the conversation with BrannD and the services run on the event loop.
int run_daemon(boost::asio::io_context& io, boost::asio::local::stream_protocol::socket brannd) {
    (void)io;
    (void)brannd;
    throw cf_proto_exception_t(vl::EC_NOT_IMPLEMENTED, "Daemon mode is not available in this build");
}

}  // namespace

int main(int argc, char** argv) {
    // Standard error and the extra log pipe are written with plain write(): a reader that
    // went away must cost the line, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    cf_install_terminate_handler();
    cf_install_protobuf_log_handler();
    tn::util::log_sink = [](tn::util::log_level_t level, const std::string& text) {
        cf_log_write(static_cast<int>(level), text);
    };

    int status = 0;
    try {
        boost::asio::io_context io;
        auto brannd = open_brannd_socket(io, argc, argv);
        status = run_daemon(io, std::move(brannd));
    } catch (vl::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        tn::util::log_error(cf_describe_exception(e));
        status = cf_error_code_of(e);
    }
    cf_exit(status);
}
