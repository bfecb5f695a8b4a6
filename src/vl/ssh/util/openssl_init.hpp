#pragma once

namespace vl::ssh::util {

// Loads OpenSSL's tables of all ciphers and digests; the first call in the process logs
// "OpenSSL initialized", later calls do nothing.
void initialize_openssl();

}  // namespace vl::ssh::util
