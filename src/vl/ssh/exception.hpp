#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vl::ssh {

// The one exception of the library: an error code, the reason code that goes into the
// SSH_MSG_DISCONNECT sent when this failure ends a connection, and what failed, in words
// (the description of that SSH_MSG_DISCONNECT).
class exception_t : public std::runtime_error {
public:
    exception_t(const boost::system::error_code& code, std::uint32_t disconnect_reason, std::string context);

    const boost::system::error_code& code() const noexcept { return code_; }
    std::uint32_t disconnect_reason() const noexcept { return disconnect_reason_; }
    const std::string& context() const noexcept { return context_; }

private:
    boost::system::error_code code_;
    std::uint32_t disconnect_reason_;
    std::string context_;
};

// "SSH" 1 with disconnect reason 2; the context is `context`, ": " and `text`, or `text`
// alone when `context` is empty.
exception_t protocol_error(const std::string& text, const std::string& context);
exception_t unexpected_message_error(const std::string& context);
exception_t invalid_message_format_error(const std::string& context);
exception_t unexpected_message_type_error(unsigned number, const std::string& context);
exception_t channel_not_found_error(std::uint32_t channel_id);

// A failed negotiation or key exchange: the given code with disconnect reason 3.
exception_t kex_error(const boost::system::error_code& code);

// A failure of the key and certificate loaders: a system error whose text is exactly the
// message of its "SSH" code.
class system_error_t : public boost::system::system_error {
public:
    explicit system_error_t(const boost::system::error_code& code)
        : boost::system::system_error(code), text_(code.message()) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// An OpenSSL failure: the call's name, ": " and OpenSSL's text for `error_code`.
std::runtime_error openssl_error(const std::string& call_name, unsigned long error_code);

// The same with the code taken from the OpenSSL error queue at the point of failure.
std::runtime_error openssl_error(const std::string& call_name);

}  // namespace vl::ssh
