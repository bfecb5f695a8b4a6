/*
 * Reads the echo channel's settings from environment variables and checks them, so that a bad
 * value is reported by name before anything is built from it.
 */
#include "echo_settings.hpp"

#include "tn/vendor.hpp"

#include <google/protobuf/text_format.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace echo_node {

namespace {

// An unset variable and an empty one look the same to the caller.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

echo_settings_t echo_settings_from_environment() {
    echo_settings_t settings;
    settings.socket_path = variable("TARND_ECHO_SOCKET");
    if (settings.socket_path.empty()) {
        throw std::invalid_argument("TARND_ECHO_SOCKET is not set");
    }
    std::string version = variable("TARND_ECHO_VERSION");
    if (version.empty()) {
        version = "1.0";
    }
    std::smatch parts;
    // The whole text must match, so "1" and "1.0.2" are refused. Nine digits at most keep each
    // part within 32 bits: 999999999 is below 4294967295.
    if (!std::regex_match(version, parts, std::regex("([0-9]{1,9})\\.([0-9]{1,9})"))) {
        throw std::invalid_argument("TARND_ECHO_VERSION is no major.minor version: " + version);
    }
    settings.descriptor = {"echo@" VENDOR_DOMAIN, static_cast<std::uint32_t>(std::stoul(parts[1])),
                           static_cast<std::uint32_t>(std::stoul(parts[2])), echo_largest_message};
    // Empty text parses as a message with no fields set, so leaving the variable out is accepted.
    if (!google::protobuf::TextFormat::ParseFromString(variable("TARND_ECHO_UPLINK"), &settings.uplink)) {
        throw std::invalid_argument("TARND_ECHO_UPLINK is no vl.Uplink in text format");
    }
    return settings;
}

}  // namespace echo_node
