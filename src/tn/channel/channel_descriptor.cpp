/*
 * Defines the constants for the four channel kinds and the text form of a version; the constants
 * hold strings built at start-up, so static initialisers in other source files must not read them.
 */
#include "tn/channel/channel_descriptor.hpp"

#include "tn/vendor.hpp"

namespace tn::channel {

const channel_descriptor_t engine_channel{"engine@" VENDOR_DOMAIN, 3, 2, engine_largest_message};
const channel_descriptor_t file_channel{"file@" VENDOR_DOMAIN, 1, 0, file_largest_message};
const channel_descriptor_t url_channel{"url@" VENDOR_DOMAIN, 1, 0, url_largest_message};
const channel_descriptor_t update_channel{"update@" VENDOR_DOMAIN, 1, 0, update_largest_message};

std::string format_version(const channel_descriptor_t& descriptor) {
    return std::to_string(descriptor.major) + "." + std::to_string(descriptor.minor);
}

}  // namespace tn::channel
