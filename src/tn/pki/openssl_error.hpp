#pragma once

namespace tn::pki {

// Does nothing when `success` is true. Otherwise throws boost::system::system_error with the
// oldest error of OpenSSL's error queue (in Asio's OpenSSL error category) and the call's name
// as its context, and empties the queue so that no stale error is blamed on a later call.
void throw_openssl_error(bool success, const char* call_name);

}  // namespace tn::pki
