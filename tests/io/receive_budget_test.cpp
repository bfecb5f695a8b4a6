// The receive budget on its own: what fits, what a parent adds, and who is woken when room
// comes back.

#include "tn/io/receive_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using tn::io::receive_budget_t;

// Each row sets a share to `first` and then tries `second`, which is the new total and not an
// addition: 20 then 50 under a limit of 50 fits and leaves 50 used, not 70.
TEST(receive_budget, a_share_fits_only_where_the_budget_and_its_parent_have_room) {
    struct case_t {
        const char* name;
        std::size_t parent_limit;
        std::size_t child_limit;
        std::size_t held_elsewhere;  // by a sibling's share of the same parent
        std::size_t first;
        std::size_t second;
        bool second_fits;
        std::size_t used_after;  // by the child
    };
    // clang-format off
    const std::vector<case_t> cases = {
        {"within both",                 100, 50, 0,  20, 50, true,  50},
        {"beyond the child's limit",    100, 50, 0,  20, 51, false, 20},
        {"beyond the parent's room",    100, 50, 60, 20, 41, false, 20},
        {"exactly the parent's room",   100, 50, 60, 20, 40, true,  40},
        {"shrinking always fits",       100, 50, 95, 5,  1,  true,  1},
        {"to nothing",                  100, 50, 0,  50, 0,  true,  0},
    };
    // clang-format on
    for (const case_t& c : cases) {
        receive_budget_t parent(c.parent_limit);
        receive_budget_t child(c.child_limit, &parent);
        // The sibling's own limit equals the parent's, so what it holds takes room from the parent
        // without the sibling's limit coming into play.
        receive_budget_t sibling(c.parent_limit, &parent);
        receive_budget_t::share_t elsewhere(&sibling);
        elsewhere.hold(c.held_elsewhere);
        receive_budget_t::share_t share(&child);
        ASSERT_TRUE(share.try_hold(c.first)) << c.name;
        // With 60 held elsewhere under a parent limit of 100, a total of 40 fits exactly, while 41
        // would make 101 and is refused.
        EXPECT_EQ(share.try_hold(c.second), c.second_fits) << c.name;
        // A refused `try_hold` must change nothing: the share, the child and the parent all stay
        // at `first`, even where the child had room and only the parent refused.
        EXPECT_EQ(share.held(), c.used_after) << c.name;
        EXPECT_EQ(child.used(), c.used_after) << c.name;
        EXPECT_EQ(parent.used(), c.used_after + c.held_elsewhere) << c.name;
    }
}

TEST(receive_budget, memory_already_taken_counts_beyond_the_limit_and_blocks_growth) {
    receive_budget_t budget(100);
    receive_budget_t::share_t unread(&budget);
    receive_budget_t::share_t receiving(&budget);
    // `hold` does not ask for room, so 150 is counted against a limit of 100. Until the total
    // falls below the limit, `try_hold` refuses even one byte.
    unread.hold(150);
    EXPECT_EQ(budget.used(), 150u);
    EXPECT_FALSE(receiving.try_hold(1));
    unread.hold(60);
    // 60 and 40 make exactly 100. The 41 tried next would make 101, so the share stays at 40.
    EXPECT_TRUE(receiving.try_hold(40));
    EXPECT_FALSE(receiving.try_hold(41));
}

TEST(receive_budget, moving_to_another_parent_takes_the_bytes_along) {
    receive_budget_t first(1000);
    receive_budget_t second(1000);
    receive_budget_t link(100, &first);
    receive_budget_t::share_t share(&link);
    share.hold(30);
    // The 30 bytes held below `link` leave the old parent and are charged to the new one in the
    // same call.
    link.set_parent(&second);
    EXPECT_EQ(first.used(), 0u);
    EXPECT_EQ(second.used(), 30u);
    // Without a parent the link keeps counting its own 30 bytes; only the charge above it is
    // removed.
    link.set_parent(nullptr);
    EXPECT_EQ(second.used(), 0u);
    EXPECT_EQ(link.used(), 30u);
}

TEST(receive_budget, room_given_back_anywhere_above_wakes_every_waiting_share_once) {
    receive_budget_t daemon(100);
    receive_budget_t link_a(80, &daemon);
    receive_budget_t link_b(80, &daemon);
    receive_budget_t::share_t a1(&link_a);
    receive_budget_t::share_t a2(&link_a);
    receive_budget_t::share_t b1(&link_b);
    ASSERT_TRUE(a1.try_hold(70));
    // Link a would be at 90 of 80.
    ASSERT_FALSE(a2.try_hold(20));  // link a is full
    // Link b has room for 40, but the daemon would be at 110 of 100, so this share waits on a
    // different level than `a2`.
    ASSERT_FALSE(b1.try_hold(40));  // the daemon is
    std::vector<std::string> woken;
    a2.wait_for_room([&] { woken.push_back("a2"); });
    b1.wait_for_room([&] { woken.push_back("b1"); });
    // Gives back 10 bytes to link a and, through it, to the daemon. `b1` is on another link and
    // can hear of it only through their common parent. The callbacks run inside `hold`, as no
    // event loop is involved.
    a1.hold(60);
    EXPECT_EQ(woken, (std::vector<std::string>{"a2", "b1"}));
    a1.hold(50);
    EXPECT_EQ(woken.size(), 2u) << "a wait runs once";
    // The daemon goes from 50 to 90. The 20 that `a2` tries next would fit link a at 70 of 80, but
    // would put the daemon at 110.
    EXPECT_TRUE(b1.try_hold(40));
    EXPECT_FALSE(a2.try_hold(20)) << "the daemon is full again";
}

TEST(receive_budget, a_share_destroyed_or_moved_while_waiting) {
    receive_budget_t budget(10);
    receive_budget_t::share_t holder(&budget);
    holder.hold(10);
    // The two waits add 1 and 10, so the sum tells which of them ran.
    int calls = 0;
    {
        receive_budget_t::share_t gone(&budget);
        // The share dies at the end of this block while it waits, and its callback must go with
        // it.
        gone.wait_for_room([&] { ++calls; });
    }
    auto moved_from = std::make_unique<receive_budget_t::share_t>(&budget);
    moved_from->wait_for_room([&] { calls += 10; });
    receive_budget_t::share_t moved(std::move(*moved_from));
    // Destroying the share that was moved from must not cancel the wait, which now belongs to
    // `moved`.
    moved_from.reset();
    holder.hold(0);
    EXPECT_EQ(calls, 10) << "only the moved share's wait runs";
    EXPECT_TRUE(moved.try_hold(10));
}

TEST(receive_budget, a_parent_that_goes_first_leaves_its_children_working) {
    auto daemon = std::make_unique<receive_budget_t>(100);
    receive_budget_t link(50, daemon.get());
    receive_budget_t::share_t share(&link);
    share.hold(20);
    // The link still has 20 bytes charged to the daemon at this point. From here on its own limit
    // of 50 is the only one, so 50 fits and 51 does not, and giving the bytes back must not reach
    // for the parent that is gone.
    daemon.reset();
    EXPECT_TRUE(share.try_hold(50));
    EXPECT_FALSE(share.try_hold(51));
    share.hold(0);
    EXPECT_EQ(link.used(), 0u);
}

TEST(receive_budget, a_share_of_no_budget_holds_anything) {
    receive_budget_t::share_t share;
    // Only a number is recorded and no memory is taken, so a size this large costs the test
    // nothing.
    EXPECT_TRUE(share.try_hold(std::size_t{1} << 40));
    EXPECT_EQ(share.held(), std::size_t{1} << 40);
}

}  // namespace
