#pragma once

#include "vl/ssh/util/scoped_context.hpp"
#include "vl/ssh/util/scoped_handle.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vl::ssh::util {

// DER encodings of X.509 certificates, the key's own certificate first.
using certificate_chain_t = std::vector<std::string>;

// Failures of these loaders are system errors of the "SSH" category: 11 "Encrypted private key
// is not supported", 14 "Empty certificate chain", 15 "Invalid X.509 certificate", 23 "Key pair
// mismatch"; OpenSSL failures are openssl_error.

// Every certificate of the PEM text; no certificate at all gives an empty store.
scoped_x509_store_t load_x509_store(const void* pem, std::size_t size);

// Every certificate of the PEM text, in order; at least one.
certificate_chain_t load_certificate_chain(scoped_bio_t& pem);

scoped_x509_t parse_der_certificate(const void* der, std::size_t size);

// The chain whose first certificate carries the public half of `key`.
certificate_chain_t load_certificate_chain_for_key(const scoped_evp_pkey_t& key, scoped_bio_t& pem);
certificate_chain_t load_certificate_chain_for_key(const scoped_evp_pkey_t& key, const void* pem, std::size_t size);

}  // namespace vl::ssh::util
