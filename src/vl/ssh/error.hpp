#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>

namespace vl::ssh {

// Failures of the library itself ("SSH" category).
enum class error_t : int {
    no_error = 0,
    protocol_error = 1,
    mac_error = 2,
    no_common_kex_algorithm = 3,
    no_common_hostkey_algorithm = 4,
    no_common_encryption_algorithm = 5,
    no_common_mac_algorithm = 6,
    no_common_compression_algorithm = 7,
    service_not_available = 8,
    hostkey_signature_mismatch = 9,
    unsupported_private_key_type = 10,
    encrypted_private_key = 11,
    invalid_rsa_private_key = 12,
    invalid_dsa_private_key = 13,
    empty_certificate_chain = 14,
    invalid_x509_certificate = 15,
    no_rsa_public_key = 16,
    rsa_key_pair_mismatch = 17,
    no_public_key = 18,
    canceled = 19,
    end_of_channel_data = 20,
    channel_closed = 21,
    invalid_private_key = 22,
    key_pair_mismatch = 23,
};

// SSH_MSG_DISCONNECT reason codes (RFC 4253 section 11.1), "Disconnect" category.
enum class disconnect_reason_t : int {
    host_not_allowed_to_connect = 1,
    protocol_error = 2,
    key_exchange_failed = 3,
    reserved = 4,
    mac_error = 5,
    compression_error = 6,
    service_not_available = 7,
    protocol_version_not_supported = 8,
    host_key_not_verifiable = 9,
    connection_lost = 10,
    by_application = 11,
    too_many_connections = 12,
    auth_cancelled_by_user = 13,
    no_more_auth_methods_available = 14,
    illegal_user_name = 15,
};

// SSH_MSG_CHANNEL_OPEN_FAILURE reason codes (RFC 4254 section 5.1), "Open channel" category.
enum class open_channel_failure_t : int {
    no_error = 0,
    administratively_prohibited = 1,
    connect_failed = 2,
    unknown_channel_type = 3,
    resource_shortage = 4,
};

const boost::system::error_category& error_category();
const boost::system::error_category& disconnect_category();
const boost::system::error_category& open_channel_failure_category();

boost::system::error_code make_error_code(error_t code);
boost::system::error_code make_error_code(disconnect_reason_t code);
boost::system::error_code make_error_code(open_channel_failure_t code);
boost::system::error_condition make_error_condition(error_t code);
boost::system::error_condition make_error_condition(disconnect_reason_t code);
boost::system::error_condition make_error_condition(open_channel_failure_t code);

}  // namespace vl::ssh

namespace boost::system {

template <>
struct is_error_code_enum<vl::ssh::error_t> : std::true_type {};
template <>
struct is_error_code_enum<vl::ssh::disconnect_reason_t> : std::true_type {};
template <>
struct is_error_code_enum<vl::ssh::open_channel_failure_t> : std::true_type {};

}  // namespace boost::system
