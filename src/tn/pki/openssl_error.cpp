#include "tn/pki/openssl_error.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>

namespace tn::pki {

void throw_openssl_error(bool success, const char* call_name) {
    if (success) {
        return;
    }
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    throw boost::system::system_error(static_cast<int>(error), boost::asio::error::get_ssl_category(), call_name);
}

}  // namespace tn::pki
