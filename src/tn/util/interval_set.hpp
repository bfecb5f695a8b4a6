#pragma once

#include <cstdint>
#include <map>

namespace tn::util {

// Disjoint, never adjacent closed ranges [first, last] of 64-bit numbers; neighbours merge
// on insertion.
class interval_set_t {
public:
    using ranges_t = std::map<std::uint64_t, std::uint64_t>;
    using iterator = ranges_t::iterator;
    using const_iterator = ranges_t::const_iterator;

    // The range containing v, or end.
    const_iterator find(std::uint64_t v) const;
    // The range containing v, or else the first range that begins after v.
    const_iterator lower_bound(std::uint64_t v) const;
    // The first range that begins after v.
    const_iterator upper_bound(std::uint64_t v) const;

    // Each returns the range that now holds what was inserted.
    const_iterator insert(std::uint64_t v);
    const_iterator insert_range(std::uint64_t first, std::uint64_t last);

    const_iterator begin() const { return ranges_.begin(); }
    const_iterator end() const { return ranges_.end(); }
    bool empty() const { return ranges_.empty(); }
    std::size_t size() const { return ranges_.size(); }

private:
    ranges_t ranges_;
};

}  // namespace tn::util
