#pragma once

#include "vl/ssh/exception.hpp"

#include <functional>
#include <string>

namespace vl::ssh {

namespace signature_capable_hostkey {

// Called with a null error and the signature blob.
using sign_handler_t = std::function<void(const exception_t* error, std::string signature_blob)>;

}  // namespace signature_capable_hostkey

// A private key the library signs with: a server's host key or a client's user key.
class signature_capable_hostkey_t {
public:
    virtual ~signature_capable_hostkey_t() = default;
    virtual const std::string& name() const = 0;
    virtual const std::string& public_key_blob() const = 0;
    // Signs at once; the handler runs later from the event loop, at most once, and not at all
    // when the key is destroyed first. OpenSSL failures are thrown from `sign` itself.
    virtual void sign(const std::string& data, signature_capable_hostkey::sign_handler_t handler) = 0;
};

}  // namespace vl::ssh
