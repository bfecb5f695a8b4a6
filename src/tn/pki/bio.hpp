#pragma once

#include <openssl/bio.h>

#include <memory>

namespace boost::filesystem {
class path;
}

namespace tn::pki {

struct bio_deleter_t {
    void operator()(BIO* bio) const noexcept { BIO_vfree(bio); }
};

// An owned OpenSSL BIO.
using scoped_bio_t = std::unique_ptr<BIO, bio_deleter_t>;

// A file BIO (BIO_new_file). A file that does not open throws
// boost::filesystem::filesystem_error "BIO_new_file" with the path and OpenSSL's error.
scoped_bio_t new_file_bio(const boost::filesystem::path& path, const char* mode);

}  // namespace tn::pki
