#pragma once

namespace tn::urlcheck {

// Client of the suite's URL checker. Not built yet.
class urlcheck_t {};

}  // namespace tn::urlcheck
