/*
 * Adds no fields to its request, and throws on a method-specific message because "none" has no
 * further exchange.
 */
#include "vl/ssh/userauth/client/auth_method/none.hpp"

namespace vl::ssh::userauth::client::auth_method {

const std::string& none_t::name() const {
    static const std::string name = "none";
    return name;
}

void none_t::packet_received(boost::asio::const_buffer) { throw unexpected_message_error("none auth"); }

}  // namespace vl::ssh::userauth::client::auth_method
