#pragma once

#include <string>

namespace vl::ssh::hostkey_names {

// SSH public-key algorithm names of the library's host keys, and the signature name of the
// GOST certificate key, which differs from its key name.
extern const std::string ssh_rsa;
extern const std::string ssh_dss;
extern const std::string x509v3_ssh_rsa;
extern const std::string x509v3_gost2001;
extern const std::string gost2001_signature;

}  // namespace vl::ssh::hostkey_names
