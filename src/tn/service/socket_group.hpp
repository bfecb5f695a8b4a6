#pragma once

#include <string>

namespace tn::service {

// Gives the socket file at `path` the group `group_name`, owned by the process's real user.
// Throws std::runtime_error "Cannot get gid for group <name>: No such group" when there is
// no such group, boost::system::system_error when the lookup or the change fails.
void set_socket_group(const std::string& path, const std::string& group_name);

}  // namespace tn::service
