#include "vl/ssh/util/randomizer.hpp"

#include "vl/ssh/exception.hpp"

#include <openssl/rand.h>

#include <limits>

namespace vl::ssh::util {

void fill_random(void* out, std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
        throw openssl_error("RAND_bytes");
    }
}

randomizer_t make_randomizer() {
    return [](std::size_t n) {
        std::string bytes(n, '\0');
        fill_random(bytes.data(), n);
        return bytes;
    };
}

}  // namespace vl::ssh::util
