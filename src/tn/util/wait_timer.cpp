#include "tn/util/wait_timer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace tn::util {

namespace {

class steady_wait_timer_t final : public wait_timer_t {
public:
    explicit steady_wait_timer_t(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // The timer adds the duration to the current time without overflow.
    void async_wait(std::chrono::milliseconds duration, handler_t handler) override {
        using clock_duration_t = boost::asio::steady_timer::duration;
        constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(clock_duration_t::max());
        timer_.expires_after(std::chrono::duration_cast<clock_duration_t>(std::min(duration, longest)));
        timer_.async_wait(std::move(handler));
    }

    void cancel() override { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<wait_timer_t> make_steady_wait_timer(boost::asio::io_context& io) {
    return std::make_unique<steady_wait_timer_t>(io.get_executor());
}

std::unique_ptr<wait_timer_t> make_steady_wait_timer(const boost::asio::any_io_executor& executor) {
    return std::make_unique<steady_wait_timer_t>(executor);
}

}  // namespace tn::util
