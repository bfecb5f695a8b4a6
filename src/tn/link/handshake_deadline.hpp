#pragma once

#include <chrono>

namespace tn::link {

// How long a node link may take from its TCP connection to the end of its node-id exchange;
// a peer that stalls longer loses the connection.
inline constexpr std::chrono::milliseconds default_handshake_deadline{30000};

}  // namespace tn::link
