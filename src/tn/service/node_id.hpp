#pragma once

#include "tn/link/node_id.hpp"

#include <cstdint>
#include <functional>

namespace tn::service {

// A fresh identifier for this node, in 1 to 0xFFFFFFFF: a Mersenne Twister seeded from the
// operating system's random source, drawn once per process.
link::node_id_t make_node_id();

// The same rule over any source of 32-bit values: values of 0xFFFFFFFF are drawn again,
// the identifier is the first other value plus 1.
link::node_id_t make_node_id(const std::function<std::uint32_t()>& draw);

}  // namespace tn::service
