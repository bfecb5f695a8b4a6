#include "vl/ssh/hostkey_signature_verifier/x509v3_gost2001.hpp"

#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/openssl_init.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <climits>

namespace vl::ssh::hostkey_signature_verifier {

namespace {

constexpr int gost2001_key_type = NID_id_GostR3410_2001;  // 811

exception_t format_error(const char* text) { return protocol_error(text, hostkey_names::x509v3_gost2001); }

}  // namespace

x509v3_gost2001_t::x509v3_gost2001_t(util::scoped_x509_store_t ca_store, std::unique_ptr<trust_t> trust)
    : trust_(std::move(trust)),
      context_(std::make_shared<verify_context_t>(verify_context_t{
          std::move(ca_store), {}, {}, util::make_evp_pkey(), util::make_x509(), util::scoped_x509_stack_t()})) {}

void x509v3_gost2001_t::verify(const std::string& key_blob, const std::string& data, const std::string& signature_blob,
                               verify_handler_t handler) {
    handler_ = std::move(handler);

    util::in_payload_t signature(signature_blob.data(), signature_blob.size());
    if (util::to_string(signature.read_string()) != hostkey_names::gost2001_signature) {
        throw format_error("Invalid signature format");
    }
    context_->signature = signature.read_string_copy();
    if (!signature.empty()) {
        throw format_error("Invalid signature format");
    }
    context_->signed_digest = util::digest_t(util::digest_type_t::sha1).digest(data);

    util::initialize_openssl();
    parse_host_key(key_blob);

    trust_->check(context_,
                  token_.wrap([this](const exception_t* error, bool trusted) { on_trusted(error, trusted); }));
}

void x509v3_gost2001_t::parse_host_key(const std::string& key_blob) {
    util::in_payload_t key(key_blob.data(), key_blob.size());
    if (util::to_string(key.read_string()) != hostkey_names::x509v3_gost2001) {
        throw format_error("Invalid hostkey format");
    }
    const std::uint32_t certificates = key.read_uint32();
    if (certificates == 0) {
        throw format_error("No certificates provided");
    }
    // The count only bounds the loop; each certificate must be there to be read.
    std::vector<boost::asio::const_buffer> ders;
    for (std::uint32_t i = 0; i < certificates; ++i) {
        ders.push_back(key.read_string());
    }
    const std::uint32_t ocsp_responses = key.read_uint32();
    for (std::uint32_t i = 0; i < ocsp_responses; ++i) {
        key.read_string();
    }
    if (!key.empty()) {
        throw format_error("Invalid hostkey format");
    }

    context_->leaf_certificate = parse_certificate(ders.front().data(), ders.front().size());
    util::scoped_evp_pkey_t leaf_key(X509_get_pubkey(context_->leaf_certificate.get()),
                                     util::scoped_evp_pkey_t::freeing);
    if (leaf_key.get() == nullptr) {
        throw openssl_error("X509_get_pubkey");
    }
    if (EVP_PKEY_id(leaf_key.get()) != gost2001_key_type) {
        throw format_error("Provided certificate does not contain GOST 2001 public key");
    }
    context_->leaf_key = std::move(leaf_key);
    for (std::size_t i = 1; i < ders.size(); ++i) {
        context_->untrusted_chain.push(parse_certificate(ders[i].data(), ders[i].size()));
    }
}

util::scoped_x509_t x509v3_gost2001_t::parse_certificate(const void* der, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(der);
    X509* certificate =
        size <= static_cast<std::size_t>(LONG_MAX) ? d2i_X509(nullptr, &p, static_cast<long>(size)) : nullptr;
    if (certificate == nullptr) {
        ERR_clear_error();
        throw format_error("Certificate parse error");
    }
    return {certificate, util::scoped_x509_t::freeing};
}

void x509v3_gost2001_t::on_trusted(const exception_t* error, bool trusted) {
    if (error != nullptr || !trusted) {
        verify_handler_t handler = std::exchange(handler_, nullptr);
        handler(error, false);
        return;
    }
    execute(context_, handler_);
}

bool x509v3_gost2001_t::verify_context_t::verify() {
    util::scoped_x509_store_ctx_t store_context;
    if (X509_STORE_CTX_init(store_context.get(), ca_store.get(), leaf_certificate.get(), untrusted_chain.get()) != 1) {
        throw openssl_error("X509_STORE_CTX_init");
    }
    const int chain = X509_verify_cert(store_context.get());
    if (chain == 0) {
        ERR_clear_error();
        return false;
    }
    if (chain != 1) {
        throw openssl_error("X509_verify_cert");
    }

    util::scoped_md_ctx_t md_context;
    if (EVP_DigestVerifyInit(md_context.get(), nullptr, nullptr, nullptr, leaf_key.get()) != 1) {
        throw openssl_error("EVP_DigestVerifyInit");
    }
    const int result =
        EVP_DigestVerify(md_context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(signed_digest.data()), signed_digest.size());
    if (result != 1 && result != 0) {
        throw openssl_error("EVP_DigestVerify");
    }
    ERR_clear_error();
    return result == 1;
}

}  // namespace vl::ssh::hostkey_signature_verifier
