#include "vl/ssh/util/randomizer.hpp"

#include "vl/ssh/exception.hpp"

#include <openssl/rand.h>

#include <limits>

namespace vl::ssh::util {

randomizer_t make_randomizer() {
    return [](std::size_t n) {
        std::string bytes(n, '\0');
        if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
            RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
            throw openssl_error("RAND_bytes");
        }
        return bytes;
    };
}

}  // namespace vl::ssh::util
