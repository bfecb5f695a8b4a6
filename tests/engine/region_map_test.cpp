#include "tn/channel/engine/region_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using tn::channel::engine::region_map_t;
using pairs_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // {offset, size}
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

vl::Region region(std::uint64_t offset, std::uint64_t size) {
    vl::Region r;
    r.set_offset(offset);
    r.set_size(size);
    return r;
}

std::vector<vl::Region> regions(const pairs_t& pairs) {
    std::vector<vl::Region> out;
    for (const auto& [offset, size] : pairs) {
        out.push_back(region(offset, size));
    }
    return out;
}

pairs_t pairs(const std::vector<vl::Region>& regions) {
    pairs_t out;
    for (const auto& r : regions) {
        out.emplace_back(r.offset(), r.size());
    }
    return out;
}

// [first, last] ranges of the present set.
pairs_t present(const region_map_t& map) { return pairs_t(map.present().begin(), map.present().end()); }

}  // namespace

TEST(region_map, starts_with_head_and_tail) {
    struct case_t {
        std::uint64_t size;
        pairs_t regions;
        std::int32_t threshold;
    };
    const case_t cases[] = {
        {100000, {{0, 8192}, {91808, 8192}}, 0},
        {5000, {{0, 5000}}, 0},
        {16384, {{0, 16384}}, 0},
        {16385, {{0, 8192}, {8193, 8192}}, 0},
        {0, {}, 0},
        {41943040, {{0, 8192}, {41934848, 8192}}, 10},
        {(std::uint64_t{1} << 22) - 1, {{0, 8192}, {4186111, 8192}}, 0},
    };
    for (const auto& c : cases) {
        const region_map_t map(c.size);
        EXPECT_EQ(pairs(map.to_regions()), c.regions) << c.size;
        EXPECT_EQ(map.threshold(), c.threshold) << c.size;
        EXPECT_EQ(map.faults(), 0);
        EXPECT_EQ(map.read_ahead(), c.threshold == 0 ? 256 : 0) << c.size;
    }
}

TEST(region_map, worked_sequence_on_a_small_file) {
    region_map_t map(100000);
    struct step_t {
        pairs_t missed;
        pairs_t planned;
        pairs_t present_after;  // [first, last]
    };
    const step_t steps[] = {
        {{{8192, 4096}}, {{8192, 12800}}, {{0, 20991}, {91808, 99999}}},
        {{{30000, 100}}, {{28615, 11249}}, {{0, 20991}, {28615, 39863}, {91808, 99999}}},
        {{{95000, 10}}, {{87952, 3856}}, {{0, 20991}, {28615, 39863}, {87952, 99999}}},
        {{{20000, 10}}, {{20992, 7623}, {39864, 4252}}, {{0, 44115}, {87952, 99999}}},
    };
    std::int32_t round = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(pairs(map.plan(regions(step.missed))), step.planned) << "round " << round + 1;
        EXPECT_EQ(present(map), step.present_after) << "round " << round + 1;
        EXPECT_EQ(map.faults(), ++round);
    }
    EXPECT_EQ(map.read_ahead(), 256.0 * 16);
}

TEST(region_map, faults_that_plan_nothing) {
    struct case_t {
        std::uint64_t size;
        pairs_t missed;
        std::int32_t faults_after;
    };
    const case_t cases[] = {
        {5000, {{100, 10}}, 1},                    // fully present: nothing, but counted
        {100000, {{10, 100}, {50, 5}}, 1},         // present, and so is the whole widened window
        {0, {{0, 10}}, 0},                         // an empty file counts no fault
        {100000, {{100000, 10}, {200000, 1}}, 1},  // wholly past the end of the file
        {100000, {{50000, 0}}, 1},                 // an empty missed region
    };
    for (const auto& c : cases) {
        region_map_t map(c.size);
        const auto before = present(map);
        EXPECT_TRUE(map.plan(regions(c.missed)).empty()) << c.size;
        EXPECT_EQ(map.faults(), c.faults_after) << c.size;
        EXPECT_EQ(present(map), before) << c.size;
    }
}

TEST(region_map, read_ahead_waits_for_the_threshold_on_a_large_file) {
    region_map_t map(41943040);
    ASSERT_EQ(map.threshold(), 10);
    for (std::uint64_t k = 1; k <= 11; ++k) {
        const std::uint64_t offset = k * 1048576;
        pairs_t expected{{offset, 1}};
        if (k == 1) {
            expected = {{1048576, 3}};  // the head's weight widens the end by two bytes
        } else if (k == 10) {
            expected = {{10485504, 513}};  // 256 on each side
        } else if (k == 11) {
            expected = {{11533824, 1025}};  // 512 on each side
        }
        EXPECT_EQ(pairs(map.plan(regions({{offset, 1}}))), expected) << "round " << k;
    }
}

TEST(region_map, windows_never_leave_the_file) {
    // A read-ahead far larger than the file, and missed regions reaching past its end.
    region_map_t map(100000);
    for (int i = 0; i < 40; ++i) {
        map.plan(regions({{50000 + static_cast<std::uint64_t>(i), 1}}));
    }
    EXPECT_EQ(present(map), (pairs_t{{0, 99999}}));

    region_map_t tail(100000);
    EXPECT_EQ(pairs(tail.plan(regions({{60000, max64}}))), (pairs_t{{51296, 40512}}));
    EXPECT_EQ(present(tail), (pairs_t{{0, 8191}, {51296, 99999}}));
    EXPECT_EQ(tail.size(), 100000u);
}

TEST(region_map, add_records_written_bytes_and_refuses_what_cannot_be_a_range) {
    struct case_t {
        std::uint64_t offset, size;
        bool recorded;
        pairs_t present_after;
        std::uint64_t size_after;
    };
    const case_t cases[] = {
        {20000, 100, true, {{0, 8191}, {20000, 20099}, {91808, 99999}}, 100000},
        {99990, 20, true, {{0, 8191}, {91808, 100009}}, 100010},  // the file grows
        {8192, 1, true, {{0, 8192}, {91808, 99999}}, 100000},
        // Refused: an empty region would read as [offset, offset - 1], at offset 0 the whole
        // number space; an end past 2^64 would wrap.
        {0, 0, false, {{0, 8191}, {91808, 99999}}, 100000},
        {50000, 0, false, {{0, 8191}, {91808, 99999}}, 100000},
        {max64 - 5, 10, false, {{0, 8191}, {91808, 99999}}, 100000},
        {1, max64, false, {{0, 8191}, {91808, 99999}}, 100000},
    };
    for (const auto& c : cases) {
        region_map_t map(100000);
        EXPECT_EQ(map.add(region(c.offset, c.size)), c.recorded) << c.offset << "+" << c.size;
        EXPECT_EQ(present(map), c.present_after) << c.offset << "+" << c.size;
        EXPECT_EQ(map.size(), c.size_after) << c.offset << "+" << c.size;
    }
    // Once the whole file is present because it was written, faults plan nothing more.
    region_map_t map(100000);
    ASSERT_TRUE(map.add(region(0, 100000)));
    EXPECT_TRUE(map.plan(regions({{40000, 10}})).empty());
}

// Random fault sequences (with some engine writes in between) on files of several sizes:
// each plan is sorted, its ranges are maximal and lie inside the file, none was present
// before, together with what was present they cover every missed byte inside the file, and
// afterwards the present set is exactly the old one plus the plan.
TEST(region_map, random_fault_sequences_keep_the_plan_sound) {
    std::mt19937_64 random(20261226);
    const std::uint64_t sizes[] = {1, 100, 8192, 16384, 16385, 100000, 1048576, 41943040, std::uint64_t{5} << 30};
    auto below = [&](std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
    for (int sequence = 0; sequence < 600; ++sequence) {
        const std::uint64_t size = sizes[sequence % std::size(sizes)];
        region_map_t map(size);
        for (int round = 0; round < 30; ++round) {
            if (below(8) == 0) {
                map.add(region(below(size + 10), 1 + below(5000)));
            }
            const std::uint64_t file_size = map.size();
            pairs_t missed;
            for (std::uint64_t n = 1 + below(3); n > 0; --n) {
                const std::uint64_t kind = below(10);
                if (kind == 0) {
                    missed.emplace_back(below(file_size + 1000), max64 - below(3));  // a size that would wrap
                } else if (kind == 1) {
                    missed.emplace_back(file_size + below(1000), 1 + below(100));  // past the end
                } else {
                    missed.emplace_back(below(file_size), 1 + below(kind < 5 ? 64 : 70000));
                }
            }
            const auto old = map.present();
            const auto planned = pairs(map.plan(regions(missed)));
            const std::string where = "size " + std::to_string(size) + " sequence " + std::to_string(sequence) +
                                      " round " + std::to_string(round);

            tn::util::interval_set_t expected = old;
            std::uint64_t previous_end = 0;
            bool first = true;
            for (const auto& [offset, length] : planned) {
                ASSERT_GT(length, 0u) << where;
                ASSERT_LE(offset, file_size - 1) << where;
                ASSERT_LE(length, file_size - offset) << where;        // inside the file
                ASSERT_TRUE(first || offset > previous_end) << where;  // sorted, not touching
                first = false;
                previous_end = offset + length;
                // Nothing of it was present before.
                const auto hit = old.lower_bound(offset);
                ASSERT_TRUE(hit == old.end() || hit->first > offset + length - 1) << where;
                expected.insert_range(offset, offset + length - 1);
            }
            ASSERT_EQ(pairs_t(map.present().begin(), map.present().end()), pairs_t(expected.begin(), expected.end()))
                << where;
            for (const auto& [offset, length] : missed) {
                if (offset >= file_size) {
                    continue;
                }
                const std::uint64_t last = length >= file_size - offset ? file_size - 1 : offset + length - 1;
                const auto covering = map.present().find(offset);
                ASSERT_TRUE(covering != map.present().end() && covering->second >= last) << where;
            }
        }
    }
}
