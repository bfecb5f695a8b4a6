#include "hostkey_support.hpp"

#include "vl/ssh/util/in_payload.hpp"

namespace ssh_crypto_test {

std::string signature_value(const std::string& blob) {
    vl::ssh::util::in_payload_t in(blob.data(), blob.size());
    in.read_string();
    return in.read_string_copy();
}

}  // namespace ssh_crypto_test
