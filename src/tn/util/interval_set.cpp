#include "tn/util/interval_set.hpp"

#include <algorithm>
#include <iterator>

namespace tn::util {

interval_set_t::const_iterator interval_set_t::find(std::uint64_t v) const {
    auto next = ranges_.upper_bound(v);
    if (next == ranges_.begin()) {
        return ranges_.end();
    }
    auto prev = std::prev(next);
    return prev->second >= v ? prev : ranges_.end();
}

interval_set_t::const_iterator interval_set_t::lower_bound(std::uint64_t v) const {
    auto found = find(v);
    return found != ranges_.end() ? found : ranges_.upper_bound(v);
}

interval_set_t::const_iterator interval_set_t::upper_bound(std::uint64_t v) const { return ranges_.upper_bound(v); }

interval_set_t::const_iterator interval_set_t::insert(std::uint64_t v) {
    auto next = ranges_.upper_bound(v);
    const bool has_prev = next != ranges_.begin();
    auto prev = has_prev ? std::prev(next) : ranges_.end();
    if (has_prev && prev->second >= v) {
        return prev;
    }
    // v > prev.last here, so prev.last + 1 cannot overflow; v < next.first likewise.
    const bool touches_prev = has_prev && v == prev->second + 1;
    const bool touches_next = next != ranges_.end() && next->first == v + 1;
    if (touches_prev && touches_next) {
        prev->second = next->second;
        ranges_.erase(next);
        return prev;
    }
    if (touches_prev) {
        prev->second = v;
        return prev;
    }
    if (touches_next) {
        const std::uint64_t last = next->second;
        ranges_.erase(next);
        return ranges_.emplace(v, last).first;
    }
    return ranges_.emplace(v, v).first;
}

interval_set_t::const_iterator interval_set_t::insert_range(std::uint64_t first, std::uint64_t last) {
    auto range = ranges_.find(insert(first)->first);
    if (range->second < last) {
        // A following range is absorbed when it overlaps or touches [first, last]; written
        // as next.first - 1 <= last so that last = 2^64 - 1 does not wrap.
        for (auto next = std::next(range); next != ranges_.end() && next->first - 1 <= last; next = std::next(range)) {
            range->second = next->second;
            ranges_.erase(next);
        }
        range->second = std::max(range->second, last);
    }
    return range;
}

}  // namespace tn::util
