#include "tn/util/identity_hash.hpp"

#include <boost/endian/conversion.hpp>

#include <cstring>

namespace tn::util {

namespace {

constexpr std::uint64_t seed = 0xC70F6907u;
constexpr std::uint64_t multiplier = 0xC6A4A7935BD1E995u;

constexpr std::uint64_t shift_mix(std::uint64_t value) { return value ^ (value >> 47); }

}  // namespace

std::uint64_t identity_hash(std::string_view bytes) {
    const std::size_t whole_blocks = bytes.size() / 8;
    std::uint64_t hash = seed ^ (bytes.size() * multiplier);

    for (std::size_t block = 0; block < whole_blocks; ++block) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + block * 8, sizeof word);
        word = boost::endian::little_to_native(word);
        hash ^= shift_mix(word * multiplier) * multiplier;
        hash *= multiplier;
    }

    const std::string_view tail = bytes.substr(whole_blocks * 8);
    if (!tail.empty()) {
        std::uint64_t value = 0;
        for (auto byte = tail.rbegin(); byte != tail.rend(); ++byte) {
            value = (value << 8) | static_cast<unsigned char>(*byte);
        }
        hash ^= value;
        hash *= multiplier;
    }

    return shift_mix(shift_mix(hash) * multiplier);
}

}  // namespace tn::util
