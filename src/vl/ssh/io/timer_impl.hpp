#pragma once

#include "vl/ssh/io/timer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace vl::ssh::io {

// A steady timer of the event loop. Its handler never runs after the timer is gone or
// re-armed.
class timer_impl_t : public timer_t {
public:
    explicit timer_impl_t(boost::asio::io_context& io);
    ~timer_impl_t() override;

    void async_wait(std::chrono::milliseconds duration, std::function<void()> handler) override;

private:
    void disarm();

    boost::asio::io_context& io_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<bool> cancelled_;
    std::function<void()> handler_;
};

}  // namespace vl::ssh::io
