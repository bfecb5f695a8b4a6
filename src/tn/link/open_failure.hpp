#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace tn::link {

// Why this system refuses a channel, beyond the standard SSH reasons. On the wire a value v
// travels as the channel-open failure reason 0xFE000000 + v, in the range RFC 4254 leaves
// for private use.
enum class refusal_t : int {
    channel_data_invalid = 1,
    incompatible_versions = 2,
};

// The "Open TarnD channel" error category of the refusal values.
const boost::system::error_category& refusal_category();

boost::system::error_code make_error_code(refusal_t value);

// The reason code and description of an SSH_MSG_CHANNEL_OPEN_FAILURE.
struct open_failure_t {
    std::uint32_t reason;
    std::string description;
};

// What the requester of a refused channel receives: a tn::util::exception_t with the
// description as its text (the code's message when empty) and a code of the refusal category
// (reasons from 0xFE000000) or of the SSH "Open channel" category.
std::exception_ptr error_from_open_failure(std::uint32_t reason, const std::string& description);

// How a channel is refused for an error: refusal-category and SSH "Open channel" codes keep
// their reason, any other exception is "administratively prohibited" (1) with its text.
open_failure_t open_failure_from_error(const std::exception_ptr& error);

}  // namespace tn::link

namespace boost::system {
template <>
struct is_error_code_enum<tn::link::refusal_t> : std::true_type {};
}  // namespace boost::system
