#pragma once

#include <chrono>
#include <functional>

namespace vl::ssh::io {

// A one-shot timer; arming it again replaces the previous arm without running its handler.
class timer_t {
public:
    virtual ~timer_t() = default;
    virtual void async_wait(std::chrono::milliseconds duration, std::function<void()> handler) = 0;
};

}  // namespace vl::ssh::io
