#include "tn/se/se.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <utility>

namespace tn::se {

se_t::se_t(boost::asio::io_context& io, link_provider_t& provider, std::chrono::milliseconds idle_time_limit)
    : se_t(io, provider, idle_time_limit, util::make_steady_wait_timer(io)) {}

se_t::se_t(boost::asio::io_context& io, link_provider_t& provider, std::chrono::milliseconds idle_time_limit,
           std::unique_ptr<util::wait_timer_t> idle_timer)
    : engine_t(io, "ScanEngine"),
      idle_timer_(std::move(idle_timer)),
      provider_(provider),
      idle_time_limit_(idle_time_limit) {}

se_t::~se_t() = default;

void se_t::get_ipc(ipc_completion_t completion) {
    provider_.get_se_link(wrap([this, completion = std::move(completion)](
                                   std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream) {
        if (error) {
            return completion(std::move(error), nullptr);
        }
        connection_ = std::make_unique<ipc_t>(this, static_cast<ipc_t::delegate_t*>(this), std::move(stream));
        if (idle_) {
            restart_idle_timer();
        }
        completion(nullptr, connection_.get());
    }));
}

void se_t::on_busy() {
    idle_ = false;
    idle_timer_->cancel();
    token_.cancel();
}

void se_t::on_idle() {
    idle_ = true;
    restart_idle_timer();
}

void se_t::restart_idle_timer() {
    token_.cancel();
    idle_timer_->async_wait(idle_time_limit_,
                            token_.wrap([this](const boost::system::error_code& error) { on_idle_timer(error); }));
}

// A wait that was cancelled is forgotten; the token drops the cancels the client makes.
void se_t::on_idle_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        throw boost::system::system_error(error, "ScanEngine: idle timer");
    }
    if (idle_) {
        util::log_debug("ScanEngine: idle state detected; disconnecting");
        drop_connection(std::make_exception_ptr(std::runtime_error("Idle time limit reached")));
    }
}

void se_t::on_error(std::exception_ptr error) {
    util::log_error("ScanEngine: ", util::exception_message(error));
    drop_connection(std::move(error));
}

void se_t::drop_connection(std::exception_ptr error) {
    connection_.reset();
    idle_timer_->cancel();
    token_.cancel();
    fail_all_sessions(std::move(error));
}

}  // namespace tn::se
