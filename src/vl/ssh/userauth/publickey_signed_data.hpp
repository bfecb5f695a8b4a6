#pragma once

#include <boost/asio/buffer.hpp>

#include <string>

namespace vl::ssh::userauth {

// What a "publickey" request signs (RFC 4252 section 7).
std::string publickey_signed_data(const std::string& session_id, const std::string& user, const std::string& service,
                                  boost::asio::const_buffer algorithm, boost::asio::const_buffer key_blob);

}  // namespace vl::ssh::userauth
