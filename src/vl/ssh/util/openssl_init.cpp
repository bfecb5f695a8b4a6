#include "vl/ssh/util/openssl_init.hpp"

#include "vl/ssh/log.hpp"

#include <openssl/crypto.h>

namespace vl::ssh::util {

void initialize_openssl() {
    static bool initialized = false;
    if (initialized) {
        return;
    }
    initialized = true;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    log(log_facility_t::general, log_level_t::information, "OpenSSL initialized");
}

}  // namespace vl::ssh::util
