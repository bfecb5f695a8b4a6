#include "tn/io/accept_pause.hpp"

#include "tn/util/log.hpp"

#include <cerrno>

namespace tn::io {

bool accept_error_is_exhaustion(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) {
        return false;
    }
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

accept_pause_t::accept_pause_t(boost::asio::io_context& io, std::string listener)
    : listener_(std::move(listener)), timer_(io) {}

void accept_pause_t::pause(const boost::system::error_code& error, std::function<void()> resume) {
    if (const std::optional<std::uint64_t> held_back = reports_.due()) {
        if (*held_back == 0) {
            util::log_warning(listener_, ": out of resources, accepting again in ", pause_time.count(),
                              " ms: ", error.message());
        } else {
            util::log_warning(listener_, ": out of resources, accepting again in ", pause_time.count(),
                              " ms: ", error.message(), " (", *held_back, " more failures since the last report)");
        }
    }
    timer_.expires_after(pause_time);
    timer_.async_wait(wrap([resume = std::move(resume)](const boost::system::error_code& cancelled) {
        if (!cancelled) {
            resume();
        }
    }));
}

}  // namespace tn::io
