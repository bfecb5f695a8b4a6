/*
 * Counts bytes over a tree of budgets. A share records its total and passes only the difference to
 * its budget, which applies it to itself and every ancestor; growth is checked along the same
 * path. Bytes given back wake the waits of the whole tree from the root down. No room is reserved
 * for a woken share, so it has to try again.
 */
#include "tn/io/receive_budget.hpp"

#include <iterator>
#include <utility>

namespace tn::io {

receive_budget_t::share_t::share_t(share_t&& other) noexcept
    : budget_(other.budget_),
      held_(std::exchange(other.held_, 0)),
      waiting_(std::exchange(other.waiting_, false)),
      wait_position_(other.wait_position_) {
    // The list node stays where it is; its back pointer has to follow the share, or a wake would
    // write to the old address.
    if (waiting_) {
        wait_position_->share = this;
    }
}

receive_budget_t::share_t::~share_t() {
    // The wait goes first: giving bytes back wakes the waiters, and this share must not be among
    // them.
    if (waiting_) {
        budget_->waiters_.erase(wait_position_);
    }
    hold(0);
}

bool receive_budget_t::share_t::try_hold(std::size_t bytes) {
    if (!has_room_for(bytes)) {
        return false;
    }
    hold(bytes);
    return true;
}

bool receive_budget_t::share_t::has_room_for(std::size_t bytes) const {
    return bytes <= held_ || budget_ == nullptr || budget_->has_room(bytes - held_);
}

void receive_budget_t::share_t::hold(std::size_t bytes) {
    const std::size_t before = std::exchange(held_, bytes);
    if (budget_ == nullptr || bytes == before) {
        return;
    }
    if (bytes > before) {
        budget_->add(bytes - before);
    } else {
        budget_->give_back(before - bytes);
    }
}

void receive_budget_t::share_t::wait_for_room(std::function<void()> ready) {
    if (budget_ == nullptr) {
        return;
    }
    if (waiting_) {
        wait_position_->ready = std::move(ready);
        return;
    }
    waiting_ = true;
    wait_position_ = budget_->waiters_.insert(budget_->waiters_.end(), waiter_t{this, std::move(ready)});
}

receive_budget_t::receive_budget_t(std::size_t limit, receive_budget_t* parent) : limit_(limit) { set_parent(parent); }

receive_budget_t::~receive_budget_t() {
    set_parent(nullptr);
    for (receive_budget_t* child : children_) {
        child->parent_ = nullptr;
    }
}

void receive_budget_t::set_parent(receive_budget_t* parent) {
    if (parent_ != nullptr) {
        // Leaving the child list before giving back keeps the old parent's wake from reaching this
        // budget's own waiters.
        parent_->children_.erase(child_position_);
        if (used_ != 0) {
            parent_->give_back(used_);
        }
    }
    parent_ = parent;
    if (parent_ != nullptr) {
        child_position_ = parent_->children_.insert(parent_->children_.end(), this);
        parent_->add(used_);
    }
}

bool receive_budget_t::has_room(std::size_t bytes) const {
    for (const receive_budget_t* budget = this; budget != nullptr; budget = budget->parent_) {
        // `hold` can push a budget past its limit, and the unsigned subtraction would then wrap:
        // with limit 100 and 120 used, 100 - 120 becomes a huge number and nearly anything would
        // seem to fit.
        if (budget->used_ > budget->limit_ || bytes > budget->limit_ - budget->used_) {
            return false;
        }
    }
    return true;
}

void receive_budget_t::add(std::size_t bytes) {
    for (receive_budget_t* budget = this; budget != nullptr; budget = budget->parent_) {
        budget->used_ += bytes;
    }
}

void receive_budget_t::give_back(std::size_t bytes) {
    receive_budget_t* root = this;
    for (receive_budget_t* budget = this; budget != nullptr; budget = budget->parent_) {
        budget->used_ -= bytes;
        root = budget;
    }
    // Room at any level may be what a share below the top was waiting for.
    root->wake_waiters();
}

void receive_budget_t::wake_waiters() {
    // The list is taken out whole and the flags are cleared before any callback, so a callback
    // that waits here again joins the new list instead of this round.
    std::list<waiter_t> woken = std::move(waiters_);
    waiters_.clear();
    for (waiter_t& waiter : woken) {
        waiter.share->waiting_ = false;
    }
    for (waiter_t& waiter : woken) {
        waiter.ready();
    }
    for (receive_budget_t* child : children_) {
        child->wake_waiters();
    }
}

}  // namespace tn::io
