#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tn::util {

// A one-shot timer whose wait completes with an error code, as the event loop's timers do.
class wait_timer_t {
public:
    using handler_t = std::function<void(const boost::system::error_code&)>;

    virtual ~wait_timer_t() = default;
    // One wait at a time: arming again ends the outstanding wait, whose handler then gets
    // operation_aborted. A wait outstanding when the timer is destroyed completes with
    // operation_aborted or not at all.
    virtual void async_wait(std::chrono::milliseconds duration, handler_t handler) = 0;
    // Ends the outstanding wait, if any, with operation_aborted.
    virtual void cancel() = 0;
};

// A steady timer of the event loop; a duration too long for the clock waits forever.
std::unique_ptr<wait_timer_t> make_steady_wait_timer(boost::asio::io_context& io);
// The same on an executor of the event loop.
std::unique_ptr<wait_timer_t> make_steady_wait_timer(const boost::asio::any_io_executor& executor);

}  // namespace tn::util
