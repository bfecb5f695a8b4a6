/*
 * Turns an SSH transport exception into an exception_ptr, preferring its context to what() and
 * keeping its error code.
 */
#include "tn/link/handshake_error.hpp"

#include "tn/util/exception.hpp"

#include <string>

namespace tn::link {

std::exception_ptr make_handshake_error(const vl::ssh::exception_t& error) {
    const std::string text = error.context().empty() ? error.what() : error.context();
    return util::make_exception("SSH handshake: " + text, error.code());
}

}  // namespace tn::link
