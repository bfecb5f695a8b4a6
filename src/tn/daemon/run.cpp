#include "tn/daemon/run.hpp"

#include "cf/error.hpp"
#include "cf/log.hpp"
#include "cf/process.hpp"
#include "cf/standalone.hpp"
#include "tarnd_config.pb.h"
#include "tn/brannd/tie.hpp"
#include "tn/io/length_prefixed_message_stream.hpp"
#include "tn/util/callback_wrapper.hpp"
#include "tn/util/log.hpp"
#include "tn/util/service.hpp"
#include "version.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include <fcntl.h>

namespace tn::daemon {

namespace {

const char program_name[] = "velto-tarnd";

using brannd_socket_t = boost::asio::local::stream_protocol::socket;

// The inherited, already connected socket to BrannD named by COM_VELTO_MONITOR, or
// command-line mode when the variable is not set.
brannd_socket_t open_brannd_socket(boost::asio::io_context& io, int argc, char** argv) {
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
    brannd_socket_t socket(io);
    boost::system::error_code error;
    socket.assign(boost::asio::local::stream_protocol(), fd, error);
    if (error) {
        throw boost::system::system_error(error, "assign");
    }
    return socket;
}

std::unique_ptr<tn::brannd::tie_t> make_brannd_tie(boost::asio::io_context& io, int argc, char** argv) {
    // A failure of the conversation leaves the event loop and ends the daemon with status 1.
    class delegate_t : public tn::brannd::tie_t::delegate_t {
    public:
        void on_error(std::exception_ptr error) override {
            throw cf_exception_t("BrannD: " + cf_exception_text(error), cf_make_error_code(vl::EC_MONITOR_IPC_ERROR));
        }
    };
    static delegate_t owner;
    auto stream =
        std::make_unique<tn::io::length_prefixed_message_stream_t<brannd_socket_t>>(open_brannd_socket(io, argc, argv));
    return std::make_unique<tn::brannd::tie_t>(&owner, std::move(stream));
}

// The daemon's whole life under BrannD: configuration, services, signals, the event loop.
// Returns the exit status.
int run_daemon(int argc, char** argv, const inventory_maker_t& make_inventory) {
    boost::asio::io_context io;
    vl::TarnDConfig config;
    auto tie = make_brannd_tie(io, argc, argv);
    auto services = make_inventory(io, config, *tie);
    boost::asio::signal_set sighup(io, SIGHUP);
    boost::asio::signal_set termination(io, SIGTERM, SIGINT);
    tn::util::callback_wrapper_t token;
    int status = 0;

    const auto apply_configuration = [&](std::uint32_t revision, const vl::TarnDConfig& received) {
        try {
            config.CopyFrom(received);
            tn::util::reload_services(services);
            tn::util::log_notice("TarnD " TARND_VERSION ": Ready for service");
        } catch (const std::exception& e) {
            tn::util::log_error("Cannot apply configuration (revision ", revision, "): ", e.what());
            throw vl::EC_BAD_CONFIG;
        }
    };
    const auto order_configuration = [&] { tie->get_config(apply_configuration); };

    std::function<void()> arm_sighup_wait;
    const auto on_sighup = [&](const boost::system::error_code& error) {
        if (error) {
            throw boost::system::system_error(error, "signal");
        }
        tn::util::log_notice("SIGHUP received, config will be ordered from BrannD");
        order_configuration();
        arm_sighup_wait();
    };
    arm_sighup_wait = [&] {
        sighup.async_wait(token.wrap([&](const boost::system::error_code& error, int) { on_sighup(error); }));
    };

    const auto on_termination_signal = [&](const boost::system::error_code& error) {
        if (error) {
            throw boost::system::system_error(error, "signal");
        }
        tn::util::log_notice("Termination signal received, exiting...");
        sighup.cancel();
        token.cancel();
        status = vl::EC_APP_TERMINATED;
        tn::util::destroy_services(services);
        tn::util::log_debug("Inventory stopped");
        tie->close();
    };
    const auto arm_termination_wait = [&] {
        termination.async_wait(
            token.wrap([&](const boost::system::error_code& error, int) { on_termination_signal(error); }));
    };

    arm_sighup_wait();
    arm_termination_wait();
    order_configuration();
    try {
        io.run();
    } catch (...) {
        if (status == 0) {
            tn::util::destroy_services(services);
            tn::util::log_debug("Inventory stopped");
        }
        tie->close();
        sighup.cancel();
        termination.cancel();
        token.cancel();
        throw;
    }
    return status;
}

}  // namespace

[[noreturn]] void run(int argc, char** argv, const inventory_maker_t& make_inventory) {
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
        status = run_daemon(argc, argv, make_inventory);
    } catch (vl::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        tn::util::log_error(cf_describe_exception(e));
        status = cf_error_code_of(e);
    }
    cf_exit(status);
}

}  // namespace tn::daemon
