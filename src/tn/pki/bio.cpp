/*
 * Puts the raw BIO into its owner before testing it, and turns OpenSSL's queued error into a Boost
 * exception naming the path.
 */
#include "tn/pki/bio.hpp"

#include "tn/pki/openssl_error.hpp"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

namespace tn::pki {

scoped_bio_t new_file_bio(const boost::filesystem::path& path, const char* mode) {
    scoped_bio_t bio(BIO_new_file(path.c_str(), mode));
    if (!bio) {
        throw boost::filesystem::filesystem_error("BIO_new_file", path, take_openssl_error());
    }
    return bio;
}

}  // namespace tn::pki
