#include "vl/ssh/error.hpp"

#include <array>
#include <string>

namespace vl::ssh {

namespace {

// Boost's category base has a protected, non-virtual destructor by design: categories are
// never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class error_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "SSH"; }

    std::string message(int value) const override {
        static constexpr std::array<const char*, 24> texts = {
            "No error",
            "Protocol error",
            "MAC error",
            "No common key exchange algorithm",
            "No common host key algorithm",
            "No common encryption algorithm",
            "No common MAC algorithm",
            "No common compression algorithm",
            "Requested service is not available",
            "Host key signature mismatch",
            "Non-supported private key type",
            "Encrypted private key is not supported",
            "Invalid RSA private key",
            "Invalid DSA private key",
            "Empty certificate chain",
            "Invalid X.509 certificate",
            "No RSA public key",
            "RSA key pair mismatch",
            "No public key available",
            "Canceled",
            "End of channel data",
            "Channel has been closed",
            "Invalid private key",
            "Key pair mismatch",
        };
        if (value >= 0 && static_cast<std::size_t>(value) < texts.size()) {
            return texts[static_cast<std::size_t>(value)];
        }
        return "SSH error " + std::to_string(value);
    }

    boost::system::error_condition default_error_condition(int value) const noexcept override {
        if (value == static_cast<int>(error_t::canceled)) {
            return boost::system::errc::make_error_condition(boost::system::errc::operation_canceled);
        }
        return {value, *this};
    }
};

class disconnect_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "Disconnect"; }

    std::string message(int value) const override {
        static constexpr std::array<const char*, 16> texts = {
            nullptr,
            "host not allowed to connect",
            "protocol error",
            "key exchange failed",
            nullptr,
            "MAC error",
            "compression error",
            "service not available",
            "protocol version not supported",
            "host key not verifiable",
            "connection lost",
            "disconnected by application",
            "too many connections",
            "canceled by user",
            "no more auth methods available",
            "illegal user name",
        };
        const char* text = nullptr;
        if (value >= 0 && static_cast<std::size_t>(value) < texts.size()) {
            text = texts[static_cast<std::size_t>(value)];
        }
        return "Disconnected: " + (text ? std::string(text) : std::to_string(value));
    }
};

class open_channel_failure_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "Open channel"; }

    std::string message(int value) const override {
        static constexpr std::array<const char*, 5> texts = {
            "no error", "administratively prohibited", "connect failed", "unknown channel type", "resource shortage",
        };
        if (value >= 0 && static_cast<std::size_t>(value) < texts.size()) {
            return texts[static_cast<std::size_t>(value)];
        }
        return std::to_string(value);
    }
};

#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& error_category() {
    static const error_category_t category;
    return category;
}

const boost::system::error_category& disconnect_category() {
    static const disconnect_category_t category;
    return category;
}

const boost::system::error_category& open_channel_failure_category() {
    static const open_channel_failure_category_t category;
    return category;
}

boost::system::error_code make_error_code(error_t code) { return {static_cast<int>(code), error_category()}; }

boost::system::error_code make_error_code(disconnect_reason_t code) {
    return {static_cast<int>(code), disconnect_category()};
}

boost::system::error_code make_error_code(open_channel_failure_t code) {
    return {static_cast<int>(code), open_channel_failure_category()};
}

boost::system::error_condition make_error_condition(error_t code) { return {static_cast<int>(code), error_category()}; }

boost::system::error_condition make_error_condition(disconnect_reason_t code) {
    return {static_cast<int>(code), disconnect_category()};
}

boost::system::error_condition make_error_condition(open_channel_failure_t code) {
    return {static_cast<int>(code), open_channel_failure_category()};
}

}  // namespace vl::ssh
