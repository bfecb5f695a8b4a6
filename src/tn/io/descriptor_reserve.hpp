#pragma once

#include <cstdint>

namespace tn::io {

// Descriptors opened on a peer's behalf (a downstream node's aux files, say) may use the
// process's descriptor limit only up to a reserve kept for the node's own listeners, links and
// local clients, so that no peer can leave the node unable to accept or connect.

// The share of the limit (RLIMIT_NOFILE, soft) that is kept: one quarter.
inline constexpr std::uint64_t descriptor_reserve_divisor = 4;

// Whether one more descriptor may be opened for a peer while `open` are open under `limit`
// (no limit: always).
bool descriptor_reserve_allows(std::uint64_t open, std::uint64_t limit);

// Throws boost::system::system_error EMFILE with `context` unless the process, as it stands
// now, may open one more descriptor for a peer. Costs a stat of /proc/self/fd, on kernels
// before 6.2 a scan of it.
void check_descriptor_reserve(const char* context);

}  // namespace tn::io
