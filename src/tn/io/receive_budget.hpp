#pragma once

#include <cstddef>
#include <functional>
#include <list>

namespace tn::io {

// A limit on the bytes that message streams hold for messages they are still receiving or
// that wait unread, shared by every stream of one owner (the channels of one node link). A
// budget may draw on a parent as well (every link's on the daemon's): then bytes fit only
// when they fit the budget and each of its ancestors. Single-threaded; a budget outlives its
// shares, and a parent that goes first leaves its children on their own.
class receive_budget_t {
    struct waiter_t;

public:
    // One holder's part of a budget: the bytes it holds, and at most one wait for room.
    // Destroying a share gives its bytes back and drops its wait without a call.
    class share_t {
    public:
        // A share of no budget holds whatever it is asked to.
        explicit share_t(receive_budget_t* budget = nullptr) : budget_(budget) {}
        share_t(share_t&& other) noexcept;
        share_t& operator=(share_t&&) = delete;
        ~share_t();

        std::size_t held() const { return held_; }

        // Holds `bytes` in all if the budget and its ancestors have room for the growth; less
        // than now always fits. False leaves the share as it was.
        bool try_hold(std::size_t bytes);
        // Whether `try_hold(bytes)` would succeed now.
        bool has_room_for(std::size_t bytes) const;
        // Holds `bytes` in all whatever the room: for memory that is taken already.
        void hold(std::size_t bytes);
        // `ready` runs once, the next time bytes go back to the budget or one of its ancestors,
        // from inside the call that gave them back: it should only schedule the retry. A
        // second wait replaces the first.
        void wait_for_room(std::function<void()> ready);

    private:
        friend class receive_budget_t;

        receive_budget_t* budget_;
        std::size_t held_ = 0;
        bool waiting_ = false;
        std::list<waiter_t>::iterator wait_position_{};
    };

    explicit receive_budget_t(std::size_t limit, receive_budget_t* parent = nullptr);
    receive_budget_t(const receive_budget_t&) = delete;
    receive_budget_t& operator=(const receive_budget_t&) = delete;
    ~receive_budget_t();

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_; }

    // Moves what this budget holds from the old parent (which then has room) to the new one
    // (which takes it whatever its room).
    void set_parent(receive_budget_t* parent);

private:
    struct waiter_t {
        share_t* share;
        std::function<void()> ready;
    };

    bool has_room(std::size_t bytes) const;
    void add(std::size_t bytes);
    void give_back(std::size_t bytes);
    void wake_waiters();

    std::size_t limit_;
    std::size_t used_ = 0;
    receive_budget_t* parent_ = nullptr;
    std::list<receive_budget_t*> children_;
    std::list<receive_budget_t*>::iterator child_position_;
    std::list<waiter_t> waiters_;
};

}  // namespace tn::io
