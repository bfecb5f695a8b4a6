#pragma once

namespace tn::netcheck {

// Client of the suite's network-check daemon. Not built yet.
class netcheck_t {};

}  // namespace tn::netcheck
