/*
 * Checks a set of 64-bit numbers stored as closed ranges that are kept sorted, disjoint and never
 * adjacent. Inserting joins ranges that overlap or touch the new one and returns an iterator to
 * the result. The cases build a set through insert_range, change it and compare its whole
 * contents, with both ends of the number space included because neighbour arithmetic could wrap
 * there.
 */
#include "tn/util/interval_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using ranges_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// Goes through insert_range itself, so ranges that touch would already be merged here; the initial
// lists in the cases keep gaps between them.
tn::util::interval_set_t make(const ranges_t& ranges) {
    tn::util::interval_set_t set;
    for (const auto& [first, last] : ranges) {
        set.insert_range(first, last);
    }
    return set;
}

ranges_t contents(const tn::util::interval_set_t& set) { return ranges_t(set.begin(), set.end()); }

}  // namespace

TEST(interval_set, insert_range_merges_neighbours) {
    struct case_t {
        ranges_t initial;
        std::uint64_t first, last;
        ranges_t expected;
        std::pair<std::uint64_t, std::uint64_t> returned;
    };
    // Ends are inclusive, so touching means differing by one. In the first case 10..20 swallows
    // 12..13 and joins 21..30, but 7 and 10 leave a gap, so 5..7 stays apart.
    const case_t cases[] = {
        {{{5, 7}, {12, 13}, {21, 30}}, 10, 20, {{5, 7}, {10, 30}}, {10, 30}},
        {{{5, 7}}, 0, 3, {{0, 3}, {5, 7}}, {0, 3}},
        {{{5, 7}}, 0, 4, {{0, 7}}, {0, 7}},
        {{{5, 7}}, 8, 9, {{5, 9}}, {5, 9}},
        {{{5, 7}}, 6, 6, {{5, 7}}, {5, 7}},
        {{{5, 7}, {9, 9}}, 8, 8, {{5, 9}}, {5, 9}},
        {{{0, 0}, {10, 20}}, 2, 15, {{0, 0}, {2, 20}}, {2, 20}},
        {{{1, 1}, {3, 3}, {5, 5}}, 0, 6, {{0, 6}}, {0, 6}},
        // The last value of the number space must not wrap around.
        {{{10, 20}, {100, 200}}, 5, max, {{5, max}}, {5, max}},
        {{{max, max}}, 0, max - 1, {{0, max}}, {0, max}},
    };
    for (const auto& c : cases) {
        auto set = make(c.initial);
        const auto returned = set.insert_range(c.first, c.last);
        EXPECT_EQ(contents(set), c.expected) << c.first << ".." << c.last;
        // The iterator must point at the merged range, not at the range passed in: inserting 8..9
        // next to 5..7 returns 5..9.
        EXPECT_EQ(returned->first, c.returned.first);
        EXPECT_EQ(returned->second, c.returned.second);
    }
}

TEST(interval_set, single_values) {
    tn::util::interval_set_t set;
    set.insert(5);
    set.insert(7);
    EXPECT_EQ(contents(set), (ranges_t{{5, 5}, {7, 7}}));
    // 6 touches both neighbours, so one insert has to join three ranges into one.
    EXPECT_EQ(*set.insert(6), (std::pair<const std::uint64_t, std::uint64_t>(5, 7)));
    EXPECT_EQ(contents(set), (ranges_t{{5, 7}}));
    // The greatest value and 0 are not neighbours, though adding one to the former wraps to the
    // latter.
    set.insert(max);
    set.insert(0);
    EXPECT_EQ(contents(set), (ranges_t{{0, 0}, {5, 7}, {max, max}}));
}

TEST(interval_set, lookups) {
    const auto set = make({{5, 7}, {12, 13}});
    EXPECT_EQ(set.find(4), set.end());
    EXPECT_EQ(set.find(6)->first, 5u);
    EXPECT_EQ(set.find(8), set.end());
    // lower_bound gives the first range that ends at or after the value, so 6 finds 5..7, which
    // starts before it. A plain map lookup by first value would skip to 12..13.
    EXPECT_EQ(set.lower_bound(6)->first, 5u);
    EXPECT_EQ(set.lower_bound(8)->first, 12u);
    EXPECT_EQ(set.lower_bound(14), set.end());
    // upper_bound looks at starts only: the range must begin after the value, so 5 skips the range
    // that contains it.
    EXPECT_EQ(set.upper_bound(5)->first, 12u);
    EXPECT_EQ(set.upper_bound(4)->first, 5u);
    EXPECT_EQ(set.upper_bound(12), set.end());
}
