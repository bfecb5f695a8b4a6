#pragma once

#include "vl/ssh/exception.hpp"

#include <functional>
#include <string>

namespace vl::ssh {

namespace hostkey_signature_verifier {

// Called with a null error and the result, or with an error and false.
using verify_handler_t = std::function<void(const exception_t* error, bool valid)>;

}  // namespace hostkey_signature_verifier

// Checks a peer's public key blob and its signature over some data, after the application's
// trust policy has accepted the key. One object serves one verification. Format errors are
// thrown from `verify`; every other outcome reaches the handler.
class hostkey_signature_verifier_t {
public:
    virtual ~hostkey_signature_verifier_t() = default;
    virtual void verify(const std::string& key_blob, const std::string& data, const std::string& signature_blob,
                        hostkey_signature_verifier::verify_handler_t handler) = 0;
};

}  // namespace vl::ssh
