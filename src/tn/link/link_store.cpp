/*
 * Keeps node links while they are used and takes them out once they are closed or idle. add_link
 * wraps a link in an entry, which attaches its budget and clock and starts it; references then
 * count users on that entry. The last release, the idle timer and the link's own failure report
 * can each lead to erase, which undoes the bookkeeping, signals the closure and hands the entry
 * over for later destruction. The shared flag gone_ keeps references that outlive the store from
 * touching it.
 */
#include "tn/link/link_store.hpp"

#include "tn/util/exception.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"

#include <boost/system/system_error.hpp>

namespace tn::link {

link_store_t::link_ref_t::link_ref_t(std::shared_ptr<const bool> store_gone, link_store_t* store, iterator position)
    : store_gone_(std::move(store_gone)), store_(store), position_(position) {}

link_store_t::link_ref_t::link_ref_t(const link_ref_t& other)
    : store_gone_(other.store_gone_), store_(other.store_), position_(other.position_) {
    // The flag is checked before the iterator is used, which dangles once the store is gone. A
    // copy of a dead reference becomes inert, so its destructor releases nothing.
    if (store_ != nullptr && !*store_gone_) {
        ++position_->second->users_;
    } else {
        store_ = nullptr;
    }
}

// The user count stays as it is: the source loses its store pointer, so only the new reference
// releases the link.
link_store_t::link_ref_t::link_ref_t(link_ref_t&& other) noexcept
    : store_gone_(other.store_gone_), store_(std::exchange(other.store_, nullptr)), position_(other.position_) {}

link_store_t::link_ref_t::~link_ref_t() {
    if (store_ != nullptr && !*store_gone_) {
        store_->release(position_);
    }
}

link_store_t::link_entry_t::link_entry_t(link_store_t& store, iterator position, std::unique_ptr<link_t> link,
                                         link_origin_t origin, std::optional<boost::asio::ip::address> source,
                                         std::shared_ptr<io::receive_budget_t> peer_budget)
    : store_(store),
      position_(position),
      source_(std::move(source)),
      peer_budget_(std::move(peer_budget)),
      link_(std::move(link)),
      origin_(origin),
      idle_timer_(store.clock_->make_timer()),
      last_use_(store.clock_->now()) {
    // Budget parent and clock are set before the link starts, as channels opened without a clock
    // get no progress checks. A link without a share draws on the made pool directly.
    link_->set_receive_budget_parent(peer_budget_ ? peer_budget_.get() : &store.made_budget_);
    link_->set_clock(store.clock_.get());
    if (origin_ == link_origin_t::accepted) {
        ++store_.accepted_links_;
        if (source_) {
            ++store_.accepted_links_by_source_[*source_];
        }
    }
    link_->start(this);
}

void link_store_t::link_entry_t::arm_idle_timer() {
    armed_ = true;
    // The expiry counts from the last use, not from now, so a timer armed again waits only for the
    // rest of the period.
    idle_timer_->async_wait_until(last_use_ + idle_time_limit,
                                  wrap([this](const boost::system::error_code& error) { idle_timer_expired(error); }));
}

void link_store_t::link_entry_t::idle_timer_expired(const boost::system::error_code& error) {
    armed_ = false;
    if (error) {
        throw boost::system::system_error(error, "timer");
    }
    // A link in use gets no new timer here; armed_ is false by now, so the last release arms it
    // again.
    if (users_ != 0) {
        return;
    }
    // The link may have been used since the timer was armed. Armed at 0 s and released at 20 s, it
    // fires at 30 s, finds only 10 s of idleness and is armed again for 50 s.
    if (store_.clock_->now() - last_use_ >= idle_time_limit) {
        util::log_info("Link store: link ", link_->name(), " reached idle time limit; erasing");
        store_.erase(*this);
        return;
    }
    arm_idle_timer();
}

void link_store_t::link_entry_t::on_link_closed(std::exception_ptr error) {
    util::log_info("Link store: link ", link_->name(), ": ", util::exception_message(error));
    // A link still referenced stays until its last release. After erase the link lives on for a
    // while, and in_store keeps a report from that time from erasing the entry twice.
    if (users_ == 0 && in_store()) {
        util::log_debug("Link store: link ", link_->name(), " is closed and unused; erasing");
        store_.erase(*this);
    }
}

link_store_t::link_store_t(boost::asio::io_context& io) : link_store_t(io, make_steady_link_clock(io)) {}

link_store_t::link_store_t(boost::asio::io_context& io, std::unique_ptr<link_clock_t> clock)
    : link_store_t(io, std::move(clock), budget_limits_t()) {}

link_store_t::link_store_t(boost::asio::io_context& io, std::unique_ptr<link_clock_t> clock, budget_limits_t limits)
    : io_(io),
      clock_(std::move(clock)),
      peer_limit_(limits.peer),
      accepted_budget_(limits.accepted_links),
      made_budget_(limits.made_links) {}

link_store_t::~link_store_t() {
    // References released while the links go down, or later, find the store gone.
    *gone_ = true;
    new_link.disconnect_all_slots();
    links_.clear();
}

link_store_t::iterator link_store_t::add_link(node_id_t peer, std::unique_ptr<link_t> link, link_origin_t origin,
                                              std::optional<boost::asio::ip::address> source) {
    util::log_info("Link store: new link: ", link->name());
    // An accepted link without an address is put under the default address; erase looks its share
    // up by the same key.
    std::shared_ptr<io::receive_budget_t> share = origin == link_origin_t::accepted
                                                      ? peer_budget(source.value_or(boost::asio::ip::address()))
                                                      : std::shared_ptr<io::receive_budget_t>();
    // The entry needs its own iterator, so an empty slot goes in first; find skips a slot that is
    // still empty.
    const iterator position = links_.emplace(peer, nullptr);
    position->second =
        std::make_unique<link_entry_t>(*this, position, std::move(link), origin, std::move(source), std::move(share));
    position->second->arm_idle_timer();
    new_link(position);
    return position;
}

std::size_t link_store_t::accepted_links_from(const boost::asio::ip::address& source) const {
    const auto counted = accepted_links_by_source_.find(source);
    return counted == accepted_links_by_source_.end() ? 0 : counted->second;
}

std::optional<link_store_t::iterator> link_store_t::find(node_id_t peer) {
    // A closed link that is still referenced stays in the store, but it carries no more
    // channels: the next open link of the node is the one to use.
    const auto [first, last] = links_.equal_range(peer);
    for (iterator position = first; position != last; ++position) {
        if (position->second && position->second->link().is_open()) {
            return position;
        }
    }
    return std::nullopt;
}

link_store_t::link_ref_t link_store_t::make_link_ref(iterator position) {
    // Counted here because the constructor called below does not count; the reference's destructor
    // takes it back.
    ++position->second->users_;
    return link_ref_t(gone_, this, position);
}

void link_store_t::release(iterator position) {
    link_entry_t& entry = *position->second;
    if (--entry.users_ != 0) {
        return;
    }
    if (entry.link().is_open()) {
        entry.last_use_ = clock_->now();
        // A timer still armed is left alone: when it fires, it sees the new last_use_ and waits
        // for the remainder.
        if (!entry.armed_) {
            entry.arm_idle_timer();
        }
        return;
    }
    util::log_debug("Link store: last reference to closed link ", entry.link().name(), " lost; erasing");
    erase(entry);
}

std::shared_ptr<io::receive_budget_t> link_store_t::peer_budget(const boost::asio::ip::address& source) {
    // The map holds weak pointers, so the entries alone keep a share alive. A second link from the
    // same address gets the first one's share while that lives, so both together are held to one
    // peer_limit_.
    std::weak_ptr<io::receive_budget_t>& known = peer_budgets_[source];
    std::shared_ptr<io::receive_budget_t> share = known.lock();
    if (!share) {
        share = std::make_shared<io::receive_budget_t>(peer_limit_, &accepted_budget_);
        known = share;
    }
    return share;
}

void link_store_t::erase(link_entry_t& entry) {
    // Taking ownership first keeps `entry` valid after its map node is gone. Setting its position
    // to the end then makes in_store false.
    std::unique_ptr<link_entry_t> owned = std::move(entry.position_->second);
    links_.erase(entry.position_);
    entry.position_ = links_.end();
    if (entry.origin_ == link_origin_t::accepted) {
        --accepted_links_;
        if (entry.source_) {
            const auto counted = accepted_links_by_source_.find(*entry.source_);
            if (--counted->second == 0) {
                accepted_links_by_source_.erase(counted);
            }
        }
    }
    // The link goes in a later turn: from now on it takes nothing of the store's room or time.
    entry.link().set_receive_budget_parent(nullptr);
    entry.link().set_clock(nullptr);
    if (entry.peer_budget_) {
        // The link's budget was detached from the share above, so the share may go now. The entry
        // lets go before the lookup, since expired() is true only when no other link from that
        // address holds the share.
        entry.peer_budget_.reset();
        const auto known = peer_budgets_.find(entry.source_.value_or(boost::asio::ip::address()));
        if (known != peer_budgets_.end() && known->second.expired()) {
            peer_budgets_.erase(known);
        }
    }
    entry.cancel();
    // The acceptors registered on the link drop their records at the closed signal without
    // unregistering; a request that arrives before the link is destroyed must not reach them.
    entry.link().drop_channel_acceptors();
    entry.closed();
    // Destruction is put off because erase can run inside a callback of the link or the timer that
    // this entry owns.
    util::post_destruction(io_, std::move(owned));
}

}  // namespace tn::link
