#pragma once

#include "vl/ssh/hostkey_signature_verifier/x509v3_gost2001.hpp"

#include <utility>

namespace vl::ssh::hostkey_signature_verifier::detail {

template <typename Verifier>
class sync_t;

// Runs the chain and signature check inline, on the caller's thread.
template <>
class sync_t<x509v3_gost2001_t> : public x509v3_gost2001_t {
public:
    using x509v3_gost2001_t::x509v3_gost2001_t;

protected:
    void execute(const std::shared_ptr<verify_context_t>& context, verify_handler_t& handler) override {
        const bool valid = context->verify();
        verify_handler_t taken = std::exchange(handler, nullptr);
        taken(nullptr, valid);
    }
};

}  // namespace vl::ssh::hostkey_signature_verifier::detail
