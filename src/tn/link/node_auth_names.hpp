#pragma once

#include "tn/vendor.hpp"

namespace tn::link {

// The names every node link authenticates with.
inline constexpr const char* node_user = "tarnd";
inline constexpr const char* node_service = "ssh-connection";
inline constexpr const char* id_exchange_method = "tarnd-id-exchange@" VENDOR_DOMAIN;
// The message number of the node-id exchange's reply (SSH_MSG_USERAUTH_PK_OK's number).
inline constexpr unsigned char id_exchange_reply = 60;

}  // namespace tn::link
