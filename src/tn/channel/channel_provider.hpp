#pragma once

#include "tn/io/message_stream.hpp"

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tn::channel {

// Where a channel uplink gets its channels to the uplink node: each request ends in a ready
// message stream or in an error_t. The uplink asks again whenever it needs a channel.
class channel_provider_t {
public:
    // The only exception a provider reports: a text, and the code of the underlying error
    // when that error carried one.
    class error_t : public std::runtime_error {
    public:
        explicit error_t(const std::string& text, boost::optional<boost::system::error_code> code = boost::none)
            : std::runtime_error(text), code_(code) {}

        const boost::optional<boost::system::error_code>& code() const noexcept { return code_; }

    private:
        boost::optional<boost::system::error_code> code_;
    };

    // (null, stream) or (error_t, null).
    using callback_t = std::function<void(std::exception_ptr error, std::unique_ptr<io::message_stream_t> stream)>;

    virtual ~channel_provider_t() = default;

    // Asynchronous; the callback runs exactly once while the provider exists and never after
    // it was destroyed. Several requests may be outstanding, each on its own.
    virtual void get_channel(callback_t callback) = 0;
};

// An error_t with the prefix followed by the error's text, and the error's code if any.
std::exception_ptr make_provider_error(const std::string& prefix, const std::exception_ptr& error);

}  // namespace tn::channel
