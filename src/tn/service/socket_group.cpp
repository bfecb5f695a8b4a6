#include "tn/service/socket_group.hpp"

#include <boost/system/system_error.hpp>

#include <grp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace tn::service {

void set_socket_group(const std::string& path, const std::string& group_name) {
    std::array<char, 8192> buffer{};
    struct group entry {};
    struct group* found = nullptr;
    const int lookup_error = ::getgrnam_r(group_name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        if (lookup_error != 0) {
            throw boost::system::system_error(lookup_error, boost::system::system_category(),
                                              "Cannot get gid for group " + group_name);
        }
        throw std::runtime_error("Cannot get gid for group " + group_name + ": No such group");
    }
    if (::chown(path.c_str(), ::getuid(), entry.gr_gid) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category(),
                                          "Cannot change ownership of " + path);
    }
}

}  // namespace tn::service
