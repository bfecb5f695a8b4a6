#pragma once

#include "vl/ssh/exception.hpp"

#include <exception>

namespace tn::link {

// A failed SSH transport of a node handshake, in the words the connector and acceptor log:
// "SSH handshake: " and what failed.
std::exception_ptr make_handshake_error(const vl::ssh::exception_t& error);

}  // namespace tn::link
