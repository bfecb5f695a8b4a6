#include "tn/util/retry_backoff.hpp"

#include <boost/system/system_error.hpp>

#include <limits>

namespace tn::util {

namespace {

constexpr std::uint64_t max_delay_ms = 600000;
constexpr auto long_connection = std::chrono::seconds(60);

}  // namespace

retry_backoff_t::retry_backoff_t(boost::asio::io_context& io, now_function_t now) : timer_(io), now_(std::move(now)) {}

void retry_backoff_t::schedule(std::int32_t jitter, std::function<void()> callback) {
    pending_.push_back(std::move(callback));
    if (pending_.size() == 1) {
        timer_.expires_after(delay(jitter));
        timer_.async_wait(token_.wrap([this](const boost::system::error_code& error) { on_timer(error); }));
    }
}

void retry_backoff_t::connected() {
    up_since_ = now_();
    if (!pending_.empty()) {
        drop_pending();
    }
}

void retry_backoff_t::failed() {
    if (up_since_ != clock_t::time_point{} && now_() - up_since_ > long_connection) {
        factor_ = 0;
    } else {
        increase();
    }
    if (!pending_.empty()) {
        drop_pending();
    }
    up_since_ = {};
}

void retry_backoff_t::cancel() { drop_pending(); }

void retry_backoff_t::reset() {
    drop_pending();
    factor_ = 0;
    up_since_ = {};
}

std::chrono::milliseconds retry_backoff_t::delay(std::int32_t jitter) const {
    const std::uint64_t product = std::uint64_t{factor_} * static_cast<std::uint64_t>(100 + jitter);
    if (product > std::numeric_limits<std::uint32_t>::max() || product > max_delay_ms) {
        return std::chrono::milliseconds(max_delay_ms);
    }
    return std::chrono::milliseconds(product);
}

void retry_backoff_t::increase() {
    if (factor_ <= 1) {
        ++factor_;
        return;
    }
    const std::uint64_t next = std::uint64_t{factor_} + factor_ / 2;
    factor_ = next > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(next);
}

void retry_backoff_t::drop_pending() {
    timer_.cancel();
    token_.cancel();
    pending_.clear();
}

void retry_backoff_t::on_timer(const boost::system::error_code& error) {
    if (error) {
        throw boost::system::system_error(error, "Timer");
    }
    auto callbacks = std::move(pending_);
    pending_.clear();
    for (auto& callback : callbacks) {
        callback();
    }
}

}  // namespace tn::util
