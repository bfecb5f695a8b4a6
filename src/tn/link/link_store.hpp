#pragma once

#include "tn/io/receive_budget.hpp"
#include "tn/link/link.hpp"
#include "tn/link/link_clock.hpp"
#include "tn/link/node_id.hpp"
#include "tn/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace tn::link {

// Every node link of the process, by the peer's node id; several links may share one id.
// A link is erased when it has closed and nobody references it, or after 30 s unreferenced.
// An iterator is the handle of one link until its erasure. Each link's receive budget draws
// on a pool of the store, so that many links together stay within it: the links this node
// made on one pool, the accepted links on another, so that downstream nodes never take the
// room of the node's own uplink traffic. Every accepted link draws on the pool through the
// share of its source address, so that one host takes at most that share of the pool.
class link_store_t {
public:
    // Who opened a link: this node (to its uplink) or another node (a downstream one).
    enum class link_origin_t { made_here, accepted };

    class link_entry_t;
    using link_map_t = std::multimap<node_id_t, std::unique_ptr<link_entry_t>>;
    using iterator = link_map_t::iterator;

    static constexpr std::chrono::seconds idle_time_limit{30};
    // What the links of each pool together may hold of messages they are still receiving or
    // that wait unread: the budgets of about four busy links at once. A flood of links with
    // unfinished messages then stops at this much, and the links that are held wait for room.
    static constexpr std::size_t accepted_links_budget_limit = std::size_t{512} << 20;
    static constexpr std::size_t made_links_budget_limit = std::size_t{512} << 20;
    // What the accepted links from one source address may hold together: one link's budget,
    // so that one downstream host (an honest one has one link to us) reaches its own limit
    // and no more, and the accepted pool is reached only by four hosts at once.
    static constexpr std::size_t peer_budget_limit = link_t::receive_budget_limit;
    static_assert(accepted_links_budget_limit >= 3 * peer_budget_limit);
    static_assert(made_links_budget_limit >= link_t::receive_budget_limit);

    // The figures above; tests choose smaller ones.
    struct budget_limits_t {
        std::size_t accepted_links = accepted_links_budget_limit;
        std::size_t made_links = made_links_budget_limit;
        std::size_t peer = peer_budget_limit;
    };

    // A counted reference to one link: while it is engaged the link is not erased. Moving
    // leaves the source inert; a reference that outlives its store is inert.
    class link_ref_t {
    public:
        link_ref_t(const link_ref_t& other);
        link_ref_t(link_ref_t&& other) noexcept;
        link_ref_t& operator=(const link_ref_t&) = delete;
        link_ref_t& operator=(link_ref_t&&) = delete;
        ~link_ref_t();

        iterator position() const { return position_; }
        // Engaged and its store still exists: the link it names is alive.
        bool live() const { return store_ != nullptr && !*store_gone_; }

    private:
        friend class link_store_t;
        link_ref_t(std::shared_ptr<const bool> store_gone, link_store_t* store, iterator position);

        std::shared_ptr<const bool> store_gone_;
        link_store_t* store_;
        iterator position_;
    };

    // One stored link: its user count, its idle timer and the signal of its erasure.
    class link_entry_t : public link_t::delegate_t, private util::callback_wrapper_t {
    public:
        // `peer_budget` is the share of the link's source address, for an accepted link.
        link_entry_t(link_store_t& store, iterator position, std::unique_ptr<link_t> link, link_origin_t origin,
                     std::optional<boost::asio::ip::address> source, std::shared_ptr<io::receive_budget_t> peer_budget);

        link_t& link() const { return *link_; }
        // The address an accepted link came from; none for a link this node made. The channel
        // services count what one downstream peer holds by it.
        const std::optional<boost::asio::ip::address>& source_address() const { return source_; }
        bool in_store() const { return position_ != store_.links_.end(); }

        // Fired when the entry leaves the store; the link is destroyed in a later turn.
        boost::signals2::signal<void()> closed;

        void on_link_closed(std::exception_ptr error) override;

    private:
        friend class link_store_t;

        void arm_idle_timer();
        void idle_timer_expired(const boost::system::error_code& error);

        link_store_t& store_;
        iterator position_;
        std::optional<boost::asio::ip::address> source_;
        // Declared before the link, whose budget draws on it; released when the entry leaves.
        std::shared_ptr<io::receive_budget_t> peer_budget_;
        std::unique_ptr<link_t> link_;
        link_origin_t origin_;
        std::uint32_t users_ = 0;
        std::unique_ptr<link_clock_t::timer_t> idle_timer_;
        bool armed_ = false;
        link_clock_t::time_point last_use_;
    };

    explicit link_store_t(boost::asio::io_context& io);
    link_store_t(boost::asio::io_context& io, std::unique_ptr<link_clock_t> clock);
    link_store_t(boost::asio::io_context& io, std::unique_ptr<link_clock_t> clock, budget_limits_t limits);
    link_store_t(const link_store_t&) = delete;
    link_store_t& operator=(const link_store_t&) = delete;
    // Destroys every link at once; no closed signal fires.
    ~link_store_t();

    // Stores the link after every other link of that id, starts it and announces it before
    // it can receive anything from the peer. `source` is the address an accepted link came
    // from. Once the link leaves the store, its budget draws on no pool.
    iterator add_link(node_id_t peer, std::unique_ptr<link_t> link, link_origin_t origin = link_origin_t::made_here,
                      std::optional<boost::asio::ip::address> source = std::nullopt);

    // The links that other nodes opened and that are still in the store.
    std::size_t accepted_links() const { return accepted_links_; }
    // Those of them that came from this address.
    std::size_t accepted_links_from(const boost::asio::ip::address& source) const;
    const io::receive_budget_t& receive_budget(link_origin_t origin) const {
        return origin == link_origin_t::accepted ? accepted_budget_ : made_budget_;
    }

    // The first link of that id that is still open.
    std::optional<iterator> find(node_id_t peer);

    link_ref_t make_link_ref(iterator position);

    iterator begin() { return links_.begin(); }
    iterator end() { return links_.end(); }

    // Fired for every added link, synchronously inside add_link.
    boost::signals2::signal<void(iterator)> new_link;

private:
    void release(iterator position);
    void erase(link_entry_t& entry);
    // The share of that address, made on its first link.
    std::shared_ptr<io::receive_budget_t> peer_budget(const boost::asio::ip::address& source);

    std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);
    boost::asio::io_context& io_;
    std::unique_ptr<link_clock_t> clock_;
    std::size_t peer_limit_;
    // Declared before the links, whose budgets draw on them.
    io::receive_budget_t accepted_budget_;
    io::receive_budget_t made_budget_;
    // The shares of the source addresses that have links in the store.
    std::map<boost::asio::ip::address, std::weak_ptr<io::receive_budget_t>> peer_budgets_;
    link_map_t links_;
    std::size_t accepted_links_ = 0;
    // Only addresses with links in the store.
    std::map<boost::asio::ip::address, std::size_t> accepted_links_by_source_;
};

}  // namespace tn::link
