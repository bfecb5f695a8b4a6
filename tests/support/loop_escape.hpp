#pragma once

#include "cf/error.hpp"

#include <exception>
#include <functional>
#include <string>

// What leaves the event loop while `turn` runs it, worded as the daemon logs it before it
// stops; empty when nothing did.
inline std::string escaped_from_loop(const std::function<void()>& turn) {
    try {
        turn();
    } catch (const std::exception& e) {
        return cf_describe_exception(e);
    }
    return {};
}
