/*
 * Writes a descriptor's version into the properties message a node sends, and judges the
 * properties received from its peer. Both directions share one template each, instantiated with
 * the client or the uplink message type. A refusal is returned as an exception pointer rather than
 * thrown, so the caller can pass it on as the reason.
 */
#include "tn/channel/channel_properties.hpp"

#include "tn/channel/error.hpp"
#include "tn/channel/channel_properties.pb.h"
#include "tn/util/exception.hpp"

#include <limits>

namespace tn::channel {

namespace {

template <typename Properties>
std::string serialise(const channel_descriptor_t& descriptor) {
    Properties properties;
    properties.set_version_major(descriptor.major);
    properties.set_version_minor(descriptor.minor);
    return properties.SerializeAsString();
}

// The version rule over the peer's serialised properties; `peer_is_uplink` decides which
// version is named after "uplink" and which after "client".
template <typename Properties>
std::exception_ptr check(const channel_descriptor_t& own, boost::asio::const_buffer received, bool peer_is_uplink) {
    Properties peer;
    // ParseFromArray takes the length as an int, so a larger buffer is refused before the cast
    // could change its size. The presence test is separate because an absent major version would
    // otherwise read as its default value.
    if (received.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !peer.ParseFromArray(received.data(), static_cast<int>(received.size())) || !peer.has_version_major()) {
        return util::make_exception(std::string(), make_error_code(refusal_t::channel_data_invalid));
    }
    if (peer.version_major() == own.major) {
        return nullptr;
    }
    // Both versions are put in the text by role, not by who is checking. An accepting node at 3.2
    // that hears from a client at 2.7 reports "uplink 3.2 client 2.7"; a client at 3.9 never gets
    // here, since 3 equals 3.
    const std::string own_version = format_version(own);
    const std::string peer_version = std::to_string(peer.version_major()) + "." + std::to_string(peer.version_minor());
    const auto code = make_error_code(refusal_t::incompatible_versions);
    return util::make_exception(code.message() + ": uplink " + (peer_is_uplink ? peer_version : own_version) +
                                    " client " + (peer_is_uplink ? own_version : peer_version),
                                code);
}

}  // namespace

std::string make_client_properties(const channel_descriptor_t& descriptor) {
    return serialise<ClientChannelProperties>(descriptor);
}

std::string make_uplink_properties(const channel_descriptor_t& descriptor) {
    return serialise<UplinkChannelProperties>(descriptor);
}

std::exception_ptr check_client_properties(const channel_descriptor_t& own, boost::asio::const_buffer received) {
    return check<ClientChannelProperties>(own, received, false);
}

std::exception_ptr check_uplink_properties(const channel_descriptor_t& own, boost::asio::const_buffer received) {
    return check<UplinkChannelProperties>(own, received, true);
}

}  // namespace tn::channel
