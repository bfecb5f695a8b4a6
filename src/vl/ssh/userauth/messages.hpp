#pragma once

#include <cstdint>

// Message numbers of user authentication (RFC 4252).
namespace vl::ssh::userauth::messages {

inline constexpr std::uint8_t request = 50;
inline constexpr std::uint8_t failure = 51;
inline constexpr std::uint8_t success = 52;
inline constexpr std::uint8_t banner = 53;
// The first method-specific number: SSH_MSG_USERAUTH_PK_OK for "publickey".
inline constexpr std::uint8_t pk_ok = 60;

}  // namespace vl::ssh::userauth::messages
