/*
 * Turns a failure from a lower layer into the one exception type that providers report to their
 * callers.
 */
#include "tn/channel/channel_provider.hpp"

#include "tn/util/exception.hpp"

namespace tn::channel {

std::exception_ptr make_provider_error(const std::string& prefix, const std::exception_ptr& error) {
    return std::make_exception_ptr(
        channel_provider_t::error_t(prefix + util::exception_message(error), util::exception_error_code(error)));
}

}  // namespace tn::channel
