#pragma once

#include "vl/ssh/util/certificate_loader.hpp"

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace vl::ssh::signature_capable_hostkey {

// Public key blobs.
std::string ssh_rsa_public_blob(const RSA* key);
std::string ssh_dss_public_blob(const DSA* key);
// name; uint32 count; the DER certificates; uint32 0 (no OCSP responses).
std::string x509v3_public_blob(const std::string& name, const util::certificate_chain_t& chain);

// Signature values over the SHA-1 digest of the data.
std::string rsa_sha1_signature(RSA* key, const std::string& data);
std::string dss_signature(DSA* key, const std::string& data);
std::string gost_signature(EVP_PKEY* key, const std::string& data);

// string name; string value.
std::string signature_blob(const std::string& name, const std::string& value);

}  // namespace vl::ssh::signature_capable_hostkey
