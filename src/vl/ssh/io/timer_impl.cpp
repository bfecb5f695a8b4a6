#include "vl/ssh/io/timer_impl.hpp"

#include <boost/system/system_error.hpp>

#include <limits>

namespace vl::ssh::io {

namespace {

std::chrono::steady_clock::duration saturating_duration(std::chrono::milliseconds duration) {
    using target_t = std::chrono::steady_clock::duration;
    constexpr auto largest = std::chrono::duration_cast<std::chrono::milliseconds>(target_t::max());
    if (duration >= largest) {
        return target_t::max();
    }
    return std::chrono::duration_cast<target_t>(duration);
}

}  // namespace

timer_impl_t::timer_impl_t(boost::asio::io_context& io) : io_(io) {}

timer_impl_t::~timer_impl_t() { disarm(); }

void timer_impl_t::disarm() {
    if (cancelled_) {
        *cancelled_ = true;
        timer_->cancel();
    }
}

void timer_impl_t::async_wait(std::chrono::milliseconds duration, std::function<void()> handler) {
    disarm();
    handler_ = std::move(handler);
    timer_ = std::make_unique<boost::asio::steady_timer>(io_);
    try {
        timer_->expires_after(saturating_duration(duration));
    } catch (const boost::system::system_error& error) {
        throw boost::system::system_error(error.code(), "expires_from_now");
    }
    cancelled_ = std::make_shared<bool>(false);
    timer_->async_wait([this, cancelled = cancelled_](const boost::system::error_code& wait_error) {
        if (*cancelled) {
            return;
        }
        if (wait_error) {
            throw boost::system::system_error(wait_error, "timer");
        }
        auto handler_copy = handler_;  // the handler may arm the timer again
        handler_copy();
    });
}

}  // namespace vl::ssh::io
