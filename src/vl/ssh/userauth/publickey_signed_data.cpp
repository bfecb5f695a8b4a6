/*
 * Builds the bytes that the client signs and the server rebuilds to verify, so both sides depend
 * on one field order. The leading session id ties a signature to one connection.
 */
#include "vl/ssh/userauth/publickey_signed_data.hpp"

#include "vl/ssh/userauth/messages.hpp"
#include "vl/ssh/util/out_payload.hpp"

namespace vl::ssh::userauth {

std::string publickey_signed_data(const std::string& session_id, const std::string& user, const std::string& service,
                                  boost::asio::const_buffer algorithm, boost::asio::const_buffer key_blob) {
    std::string data;
    util::write_string(data, session_id);
    // From here on the bytes equal the signed request's payload up to its signature, which is why
    // the flag below is true.
    util::write_byte(data, messages::request);
    util::write_string(data, user);
    util::write_string(data, service);
    util::write_string(data, std::string_view("publickey"));
    util::write_boolean(data, true);
    util::write_string(data, algorithm);
    util::write_string(data, key_blob);
    return data;
}

}  // namespace vl::ssh::userauth
