#pragma once

#include "tn/link/open_failure.hpp"

namespace tn::channel {

// The channel framework raises its refusals in the link's refusal category.
using link::make_error_code;
using link::refusal_t;

}  // namespace tn::channel
