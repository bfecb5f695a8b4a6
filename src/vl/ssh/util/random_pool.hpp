#pragma once

#include "vl/ssh/util/randomizer.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace vl::ssh::util {

// Random bytes from the cryptographic generator, drawn a block at a time and handed out once
// each: packet padding then costs no call into the generator per packet.
class random_pool_t {
public:
    static constexpr std::size_t size = 512;

    // `n` is at most `size` (a packet's padding is at most 255 bytes).
    void fill(void* out, std::size_t n) {
        if (n > pool_.size() - used_) {
            fill_random(pool_.data(), pool_.size());
            used_ = 0;
        }
        std::memcpy(out, pool_.data() + used_, n);
        used_ += n;
    }

private:
    std::array<unsigned char, size> pool_;
    std::size_t used_ = pool_.size();
};

}  // namespace vl::ssh::util
