#pragma once

#include "tn/util/wait_timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

// What the test sees of a manual wait timer and how it ends the wait.
struct wait_script_t {
    tn::util::wait_timer_t::handler_t handler;  // of the outstanding wait
    std::chrono::milliseconds duration{0};      // of the latest wait
    int arms = 0;

    bool armed() const { return static_cast<bool>(handler); }

    // Completes the outstanding wait, at once: its time has come, or it failed with `error`.
    void fire(boost::system::error_code error = {}) {
        auto h = std::move(handler);
        handler = nullptr;
        h(error);
    }
};

// A way for a wait to end other than by its time coming, and the line it leaves the loop with
// from a client that words the failure of its wait as "<what>: <error>" (empty: none).
struct failed_wait_t {
    const char* name;
    boost::system::error_code error;
    std::string escaped;
};

inline std::vector<failed_wait_t> failed_waits(const std::string& what) {
    return {
        {"cancelled", boost::asio::error::operation_aborted, ""},
        {"EIO", {EIO, boost::system::system_category()}, what + ": Input/output error [system:5]"},
        {"EBADF", boost::asio::error::bad_descriptor, what + ": Bad file descriptor [system:9]"},
    };
}

// A wait timer whose time comes only when the test fires it. A wait ended by arming again or
// by `cancel` completes with operation_aborted on a later turn of the loop, as a steady
// timer's does; one outstanding at the destruction never completes.
class manual_wait_timer_t : public tn::util::wait_timer_t {
public:
    manual_wait_timer_t(boost::asio::io_context& io, std::shared_ptr<wait_script_t> script)
        : io_(io), script_(std::move(script)) {}
    ~manual_wait_timer_t() override { script_->handler = nullptr; }

    void async_wait(std::chrono::milliseconds duration, handler_t handler) override {
        cancel();
        script_->duration = duration;
        script_->handler = std::move(handler);
        ++script_->arms;
    }

    void cancel() override {
        if (script_->armed()) {
            boost::asio::post(
                io_, [handler = std::move(script_->handler)] { handler(boost::asio::error::operation_aborted); });
            script_->handler = nullptr;
        }
    }

private:
    boost::asio::io_context& io_;
    std::shared_ptr<wait_script_t> script_;
};
