// The read-ahead planner's cost for an engine that reads a file by one access pattern: the
// round trips (faults planned), the bytes sent (the head and tail before the call plus every
// planned range) and the planning time per scan. Only the planner runs: no file data, no
// channel, so the time is the planner's CPU alone.
//
// The engine's patterns, as the scanning-engine stand-in walks files: "whole" reads the file in
// consecutive 64 KiB chunks, "headtail" its first and last 64 KiB, "random" 20 reads of 4 KiB at
// offsets drawn once per size (fixed seed). Each read faults on the bytes it lacks.
#include "tn/channel/engine/region_map.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using tn::channel::engine::region_map_t;
using reads_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [start, end)

reads_t pattern_reads(const std::string& pattern, std::uint64_t size) {
    constexpr std::uint64_t chunk = 65536;
    reads_t reads;
    if (pattern == "whole") {
        for (std::uint64_t start = 0; start < size; start += chunk) {
            reads.emplace_back(start, std::min(start + chunk, size));
        }
    } else if (pattern == "headtail") {
        reads.emplace_back(0, std::min(chunk, size));
        if (size > chunk) {
            reads.emplace_back(size - chunk, size);
        }
    } else {
        std::mt19937_64 random(size);
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t start = random() % size;
            reads.emplace_back(start, std::min(start + 4096, size));
        }
    }
    return reads;
}

// The parts of [start, end) the map does not hold.
std::vector<vl::Region> missing(const region_map_t& map, std::uint64_t start, std::uint64_t end) {
    std::vector<vl::Region> gaps;
    auto add_gap = [&](std::uint64_t first, std::uint64_t stop) {
        vl::Region gap;
        gap.set_offset(first);
        gap.set_size(stop - first);
        gaps.push_back(gap);
    };
    for (auto range = map.present().lower_bound(start); range != map.present().end() && range->first < end; ++range) {
        if (range->first > start) {
            add_gap(start, range->first);
        }
        start = std::max(start, range->second + 1);
    }
    if (start < end) {
        add_gap(start, end);
    }
    return gaps;
}

struct outcome_t {
    std::uint64_t round_trips = 0;
    std::uint64_t bytes_sent = 0;
};

outcome_t scan(const reads_t& reads, std::uint64_t size) {
    region_map_t map(size);
    outcome_t outcome;
    for (const auto& region : map.to_regions()) {
        outcome.bytes_sent += region.size();
    }
    for (const auto& [start, end] : reads) {
        const auto gaps = missing(map, start, end);
        if (gaps.empty()) {
            continue;
        }
        ++outcome.round_trips;
        for (const auto& planned : map.plan(gaps)) {
            outcome.bytes_sent += planned.size();
        }
    }
    return outcome;
}

}  // namespace

int main() {
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"1 MiB", std::uint64_t{1} << 20}, {"100 MiB", std::uint64_t{100} << 20}, {"1 GiB", std::uint64_t{1} << 30}};
    std::printf("%-9s %-8s %11s %14s %9s %14s\n", "pattern", "size", "round trips", "bytes sent", "of file",
                "planning/scan");
    for (const char* pattern : {"whole", "headtail", "random"}) {
        for (const auto& [name, size] : sizes) {
            const auto reads = pattern_reads(pattern, size);
            const outcome_t outcome = scan(reads, size);
            // Repeat for a stable time; at least 50 ms of planning.
            int repeats = 0;
            const auto began = std::chrono::steady_clock::now();
            auto elapsed = std::chrono::steady_clock::duration::zero();
            while (elapsed < std::chrono::milliseconds(50)) {
                scan(reads, size);
                ++repeats;
                elapsed = std::chrono::steady_clock::now() - began;
            }
            const double micros = std::chrono::duration<double, std::micro>(elapsed).count() / repeats;
            std::printf("%-9s %-8s %11llu %14llu %8.2f%% %11.1f us\n", pattern, name,
                        static_cast<unsigned long long>(outcome.round_trips),
                        static_cast<unsigned long long>(outcome.bytes_sent),
                        100.0 * static_cast<double>(outcome.bytes_sent) / static_cast<double>(size), micros);
        }
    }
    return 0;
}
