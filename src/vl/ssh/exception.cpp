#include "vl/ssh/exception.hpp"

#include "vl/ssh/error.hpp"

#include <openssl/err.h>

#include <array>

namespace vl::ssh {

namespace {

std::string join_context(const std::string& context, const std::string& text) {
    return context.empty() ? text : context + ": " + text;
}

void load_openssl_error_strings() {
    static const bool loaded = [] {
        // OpenSSL 3 loads the strings of every library with the crypto strings.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        return true;
    }();
    (void)loaded;
}

}  // namespace

exception_t::exception_t(const boost::system::error_code& code, std::uint32_t disconnect_reason, std::string context)
    : std::runtime_error(code.message()),
      code_(code),
      disconnect_reason_(disconnect_reason),
      context_(std::move(context)) {}

exception_t protocol_error(const std::string& text, const std::string& context) {
    return {make_error_code(error_t::protocol_error), reason_code(disconnect_reason_t::protocol_error),
            join_context(context, text)};
}

exception_t unexpected_message_error(const std::string& context) {
    return protocol_error("Unexpected message", context);
}

exception_t invalid_message_format_error(const std::string& context) {
    return protocol_error("Invalid message format", context);
}

exception_t unexpected_message_type_error(unsigned number, const std::string& context) {
    return protocol_error("Unexpected message: " + std::to_string(number), context);
}

exception_t channel_not_found_error(std::uint32_t channel_id) {
    return protocol_error("Channel not found: " + std::to_string(channel_id), "ssh-connection");
}

exception_t kex_error(const boost::system::error_code& code) {
    return {code, reason_code(disconnect_reason_t::key_exchange_failed), code.message()};
}

std::runtime_error openssl_error(const std::string& call_name, unsigned long error_code) {
    load_openssl_error_strings();
    std::array<char, 256> text{};
    ERR_error_string_n(error_code, text.data(), text.size());
    return std::runtime_error(call_name + ": " + text.data());
}

std::runtime_error openssl_error(const std::string& call_name) {
    const unsigned long code = ERR_get_error();
    // The rest of the queue belongs to the same failure; left there it would be read as the
    // cause of a later one.
    ERR_clear_error();
    return openssl_error(call_name, code);
}

}  // namespace vl::ssh
