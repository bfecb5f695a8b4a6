#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

// Runs the loop's ready handlers one at a time until `done` holds or `limit` of real time has
// passed; true when `done` holds. `done` is asked before each handler, so the call stops at
// the first handler that makes it true. The loop is polled, never blocked in: timers on a
// manual clock and sockets the test reads directly are seen as soon as they are due.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        io.restart();
        if (io.poll_one() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// Runs the loop's ready handlers for `span` of real time, for the cases where nothing may happen.
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds span) {
    run_until(
        io, [] { return false; }, span);
}
