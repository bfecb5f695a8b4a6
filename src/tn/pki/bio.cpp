#include "tn/pki/bio.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/err.h>

namespace tn::pki {

scoped_bio_t new_file_bio(const boost::filesystem::path& path, const char* mode) {
    scoped_bio_t bio(BIO_new_file(path.c_str(), mode));
    if (!bio) {
        const unsigned long error = ERR_get_error();
        ERR_clear_error();
        throw boost::filesystem::filesystem_error(
            "BIO_new_file", path,
            boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category()));
    }
    return bio;
}

}  // namespace tn::pki
