#pragma once

#include <boost/system/error_code.hpp>

namespace tn::pki {

// The error code of one OpenSSL error: in Asio's OpenSSL error category, whose message is
// OpenSSL's reason text, or, for the errors that OpenSSL 3 records from the operating system,
// the errno value in the system category.
boost::system::error_code openssl_error_code(unsigned long error);

// The oldest error of OpenSSL's error queue as above; the queue is emptied so that no stale
// error is blamed on a later call.
boost::system::error_code take_openssl_error();

// Does nothing when `success` is true. Otherwise throws boost::system::system_error with the
// oldest queued error and the call's name as its context.
void throw_openssl_error(bool success, const char* call_name);

}  // namespace tn::pki
