#pragma once

#include "tn/channel/channel_descriptor.hpp"

#include <boost/asio/buffer.hpp>

#include <exception>
#include <string>

namespace tn::channel {

// The serialised version of the descriptor, both fields present: the channel-open data of
// the opening node and the confirmation data of the accepting node.
std::string make_client_properties(const channel_descriptor_t& descriptor);
std::string make_uplink_properties(const channel_descriptor_t& descriptor);

// The version rule: the major versions must be equal, minor versions are not compared.
// Null accepts; otherwise a tn::util::exception_t of the refusal category: value 1 when the
// peer's properties do not parse or lack the major version, value 2 with the text
// "incompatible protocol versions: uplink X.Y client X.Y" when the majors differ.
// check_client_properties runs on the accepting node, check_uplink_properties on the
// opening node; neither throws.
std::exception_ptr check_client_properties(const channel_descriptor_t& own, boost::asio::const_buffer received);
std::exception_ptr check_uplink_properties(const channel_descriptor_t& own, boost::asio::const_buffer received);

}  // namespace tn::channel
