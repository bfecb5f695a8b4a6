#include "vl/ssh/util/digest.hpp"

#include "vl/ssh/exception.hpp"
#include "vl/ssh/util/bignum.hpp"

#include <array>

namespace vl::ssh::util {

namespace {

const EVP_MD* message_digest(digest_type_t type) {
    switch (type) {
    case digest_type_t::sha1:
        return EVP_sha1();
    }
    throw std::invalid_argument("Unknown digest type");
}

}  // namespace

digest_t::digest_t(digest_type_t type) : type_(type) {
    const EVP_MD* md = message_digest(type_);
    size_ = static_cast<std::uint64_t>(EVP_MD_size(md));
    if (EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
        throw openssl_error("EVP_DigestInit_ex");
    }
}

void digest_t::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
        throw openssl_error("EVP_DigestUpdate");
    }
}

void digest_t::update_string(std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    const std::array<unsigned char, 4> length = {static_cast<unsigned char>(n >> 24),
                                                 static_cast<unsigned char>(n >> 16),
                                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    update(length.data(), length.size());
    update(bytes);
}

void digest_t::update_mpint(const BIGNUM* value) { update(append_mpint(value)); }

std::string digest_t::final() {
    std::string out(size_, '\0');
    unsigned int written = 0;
    if (EVP_DigestFinal(context_.get(), reinterpret_cast<unsigned char*>(out.data()), &written) != 1 ||
        written != size_) {
        throw openssl_error("EVP_DigestFinal");
    }
    return out;
}

std::string digest_t::digest(std::string_view bytes) {
    update(bytes);
    return final();
}

}  // namespace vl::ssh::util
