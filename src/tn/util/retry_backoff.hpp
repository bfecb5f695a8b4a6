#pragma once

#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>

namespace tn::util {

// Spaces reconnection attempts: min(step x (100 + jitter), 600000) ms, the step growing
// 0, 1, 2, 3, 4, 6, 9, ... on each failure and starting over after a connection that
// lasted more than a minute.
class retry_backoff_t {
public:
    using clock_t = std::chrono::steady_clock;
    using now_function_t = std::function<clock_t::time_point()>;

    explicit retry_backoff_t(boost::asio::io_context& io, now_function_t now = clock_t::now);

    // Runs the callback after the current delay; callbacks scheduled while the timer runs
    // wait for the same expiry. The jitter (ms) must be greater than -100.
    void schedule(std::int32_t jitter, std::function<void()> callback);
    void connected();
    void failed();
    void cancel();
    void reset();

    std::chrono::milliseconds delay(std::int32_t jitter) const;
    std::uint32_t factor() const { return factor_; }

private:
    void increase();
    void drop_pending();
    void on_timer(const boost::system::error_code& error);

    callback_wrapper_t token_;
    boost::asio::steady_timer timer_;
    now_function_t now_;
    clock_t::time_point up_since_{};
    std::uint32_t factor_ = 0;
    std::list<std::function<void()>> pending_;
};

}  // namespace tn::util
