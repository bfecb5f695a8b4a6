#pragma once

#include <boost/noncopyable.hpp>

#include <openssl/engine.h>
#include <openssl/evp.h>

#include <memory>

namespace vl::ssh::util {

// The loaded "gost" engine, default for its algorithms, with the initialisation of its
// GOST R 34.11-94 hash and GOST 28147-89 MAC replaced by ours (gost_substitution_block). At
// most one exists at a time. Construction refuses an engine whose per-context data has
// another layout than the one written here, and checks the digest of "abc".
class gost_engine_t : private boost::noncopyable {
public:
    gost_engine_t();
    ~gost_engine_t();

private:
    struct engine_release_t {
        void operator()(ENGINE* e) const noexcept;
    };
    struct method_release_t {
        void operator()(EVP_MD* md) const noexcept { EVP_MD_meth_free(md); }
    };

    static int select_digest(ENGINE* engine, const EVP_MD** digest, const int** nids, int nid);

    std::unique_ptr<ENGINE, engine_release_t> engine_;
    std::unique_ptr<EVP_MD, method_release_t> hash_method_;
    std::unique_ptr<EVP_MD, method_release_t> mac_method_;
};

}  // namespace vl::ssh::util
