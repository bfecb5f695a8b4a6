#pragma once

#include "tn/link/link_clock.hpp"

#include <list>
#include <memory>

// A clock that moves only when the test moves it; due timers fire inside advance().
class manual_clock_t : public tn::link::link_clock_t {
public:
    struct state_t {
        time_point now{};
        struct wait_t {
            time_point expiry;
            wait_handler_t handler;
        };
        std::list<std::shared_ptr<wait_t>> waits;
    };

    manual_clock_t() : state_(std::make_shared<state_t>()) {}

    std::shared_ptr<state_t> state() const { return state_; }
    time_point now() const override { return state_->now; }
    std::unique_ptr<timer_t> make_timer() override { return std::make_unique<manual_timer_t>(state_); }

    // Sets the time to `at` seconds after the clock's start, firing the waits due by then in
    // the order of their expiry.
    static void advance_to(state_t& state, std::chrono::seconds at);

private:
    class manual_timer_t : public timer_t {
    public:
        explicit manual_timer_t(std::shared_ptr<state_t> state) : state_(std::move(state)) {}
        ~manual_timer_t() override {
            if (wait_) {
                state_->waits.remove(wait_);
            }
        }
        void async_wait_until(time_point expiry, wait_handler_t handler) override {
            if (wait_) {
                state_->waits.remove(wait_);
            }
            wait_ = std::make_shared<state_t::wait_t>(state_t::wait_t{expiry, std::move(handler)});
            state_->waits.push_back(wait_);
        }

    private:
        std::shared_ptr<state_t> state_;
        std::shared_ptr<state_t::wait_t> wait_;
    };

    std::shared_ptr<state_t> state_;
};

inline void manual_clock_t::advance_to(state_t& state, std::chrono::seconds at) {
    const time_point target = time_point{} + at;
    for (;;) {
        std::shared_ptr<state_t::wait_t> next;
        for (const auto& wait : state.waits) {
            if (wait->handler && wait->expiry <= target && (!next || wait->expiry < next->expiry)) {
                next = wait;
            }
        }
        if (!next) {
            break;
        }
        state.now = std::max(state.now, next->expiry);
        state.waits.remove(next);
        auto handler = std::move(next->handler);
        handler({});
    }
    state.now = target;
}
