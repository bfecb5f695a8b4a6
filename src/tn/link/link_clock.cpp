/*
 * Puts Asio's steady timer and the standard steady clock behind the link clock interface. Timers
 * and now() use the same clock, so an expiry computed from now() fits a timer of make_timer.
 */
#include "tn/link/link_clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tn::link {

namespace {

class steady_timer_t final : public link_clock_t::timer_t {
public:
    explicit steady_timer_t(boost::asio::io_context& io) : timer_(io) {}

    void async_wait_until(link_clock_t::time_point expiry, link_clock_t::wait_handler_t handler) override {
        // Setting an expiry cancels a wait still pending on this timer, whose handler then gets
        // operation_aborted.
        timer_.expires_at(expiry);
        timer_.async_wait(std::move(handler));
    }

private:
    boost::asio::steady_timer timer_;
};

class steady_clock_t final : public link_clock_t {
public:
    explicit steady_clock_t(boost::asio::io_context& io) : io_(io) {}

    time_point now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<timer_t> make_timer() override { return std::make_unique<steady_timer_t>(io_); }

private:
    boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<link_clock_t> make_steady_link_clock(boost::asio::io_context& io) {
    return std::make_unique<steady_clock_t>(io);
}

}  // namespace tn::link
