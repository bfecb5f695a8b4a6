/*
 * Maps OpenSSL's error numbers to Boost error codes and raises them as exceptions.
 */
#include "tn/pki/openssl_error.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>

namespace tn::pki {

boost::system::error_code openssl_error_code(unsigned long error) {
    // The reason part is then an errno value, such as 2 for ENOENT.
    if (ERR_SYSTEM_ERROR(error)) {
        return {ERR_GET_REASON(error), boost::system::system_category()};
    }
    return {static_cast<int>(error), boost::asio::error::get_ssl_category()};
}

boost::system::error_code take_openssl_error() {
    // Gives 0 when the queue is empty, which makes a code that tests as false.
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    return openssl_error_code(error);
}

void throw_openssl_error(bool success, const char* call_name) {
    if (!success) {
        throw boost::system::system_error(take_openssl_error(), call_name);
    }
}

}  // namespace tn::pki
