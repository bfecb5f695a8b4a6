#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tn::link {

// The time source and timers of the link store's idle limit.
class link_clock_t {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using wait_handler_t = std::function<void(const boost::system::error_code&)>;

    class timer_t {
    public:
        virtual ~timer_t() = default;
        // One wait at a time. A wait still outstanding when the timer is destroyed may
        // complete with an error or not at all.
        virtual void async_wait_until(time_point expiry, wait_handler_t handler) = 0;
    };

    virtual ~link_clock_t() = default;
    virtual time_point now() const = 0;
    virtual std::unique_ptr<timer_t> make_timer() = 0;
};

// The steady clock, with steady timers of the event loop.
std::unique_ptr<link_clock_t> make_steady_link_clock(boost::asio::io_context& io);

}  // namespace tn::link
