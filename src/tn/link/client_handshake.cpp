/*
 * Drives a new TCP connection through transport creation, user authentication and the creation of
 * the link, each stage starting the next from its callback. The host key policy and the handshake
 * share one node id: the policy writes it during the key exchange, and the handshake reads it once
 * authentication has succeeded. The policy holds it weakly, so a check that outlives the handshake
 * skips the write. Credentials are read once for this node's own id, and again each time the
 * algorithms are asked for. A failure at either stage ends in the same result handler, with id 0
 * and no link.
 */
#include "tn/link/client_handshake.hpp"

#include "tn/link/client_auth.hpp"
#include "tn/link/handshake_error.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"
#include "tn/vendor.hpp"
#include "vl/ssh/connection/connection.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/hostkey_names.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/hostkey_signature_verifier/sync.hpp"
#include "vl/ssh/io/socket_impl.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/transport_layer_creator.hpp"
#include "vl/ssh/util/certificate_loader.hpp"

#include <boost/asio/post.hpp>

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace tn::link {

namespace {

using vl::ssh::transport::transport_layer_creator_t;
using vl::ssh::transport::transport_layer_t;
namespace verifier = vl::ssh::hostkey_signature_verifier;

// The verify handler takes a pointer and runs later from the event loop, so the error must outlive
// the check that reports it; a static object does.
const vl::ssh::exception_t& bad_key_usage() {
    static const vl::ssh::exception_t error(vl::ssh::make_error_code(vl::ssh::error_t::hostkey_signature_mismatch), 3,
                                            "Bad key usage");
    return error;
}

// Whether the certificate's first extendedKeyUsage extension lists NODE_EKU_OID.
bool has_node_usage(const X509* certificate) {
    // Starting at -1 makes the search begin with the first extension; a negative result means
    // there is none of this kind, and the certificate is then refused.
    const int position = X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1);
    if (position < 0) {
        return false;
    }
    // X509V3_EXT_d2i allocates a decoded copy that the caller must free, hence the owning pointer.
    // It gives null for an extension that cannot be decoded, which counts as not having the usage.
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> usages(
        static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(X509_get_ext(certificate, position))), EXTENDED_KEY_USAGE_free);
    if (!usages) {
        return false;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        char text[32];
        // The last argument asks for the dotted number even where OpenSSL knows a name for the
        // object; the comparison with NODE_EKU_OID depends on that form.
        const int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages.get(), i), 1);
        // The returned length is that of the full text, even if it was cut to fit. The buffer
        // holds 31 characters and the terminator, so a length of 31 is compared while 32 or more
        // is passed over as truncated.
        if (length > 0 && static_cast<std::size_t>(length) < sizeof text && std::strcmp(text, NODE_EKU_OID) == 0) {
            return true;
        }
    }
    return false;
}

// Any RSA host key, and a certificate host key whose certificate is meant for nodes; the chain
// to the CA and the signature are checked by the verifier after this policy. The accepted key
// names the server until its node-id exchange says otherwise.
class trust_t : public verifier::ssh_rsa_t::trust_t, public verifier::x509v3_gost2001_t::trust_t {
public:
    trust_t(boost::asio::io_context& io, std::weak_ptr<node_id_t> server_id)
        : io_(io), server_id_(std::move(server_id)) {}

    void check(const vl::ssh::util::scoped_rsa_t& key, verifier::verify_handler_t handler) override {
        // The id is stored before the handler is posted, so it is in place when the verifier
        // continues. The lock fails once the handshake is gone; the key is still judged, but
        // nobody needs its id.
        if (const std::shared_ptr<node_id_t> id = server_id_.lock()) {
            *id = node_id_t::from_rsa_key(key.get());
        }
        boost::asio::post(io_, [handler = std::move(handler)] { handler(nullptr, true); });
    }

    void check(const std::shared_ptr<verifier::x509v3_gost2001_t::verify_context_t>& context,
               verifier::verify_handler_t handler) override {
        const X509* leaf = context->leaf_certificate.get();
        // Tested before the id is written, so a certificate without the node usage leaves the
        // shared id untouched.
        if (!has_node_usage(leaf)) {
            boost::asio::post(io_, [handler = std::move(handler)] { handler(&bad_key_usage(), false); });
            return;
        }
        if (const std::shared_ptr<node_id_t> id = server_id_.lock()) {
            *id = node_id_t::from_certificate(leaf);
        }
        boost::asio::post(io_, [handler = std::move(handler)] { handler(nullptr, true); });
    }

private:
    boost::asio::io_context& io_;
    std::weak_ptr<node_id_t> server_id_;
};

// The CA's store; a failure to read it fails this key exchange instead of leaving the event loop.
vl::ssh::util::scoped_x509_store_t load_ca(const std::vector<char>& ca) {
    try {
        return vl::ssh::util::load_x509_store(ca.data(), ca.size());
    } catch (const std::exception& e) {
        util::log_error("Cannot use the CA certificates: ", e.what());
        throw vl::ssh::kex_error(vl::ssh::make_error_code(vl::ssh::error_t::invalid_x509_certificate));
    }
}

}  // namespace

// Reads the credentials on each call, so a changed record takes effect the next time algorithms
// are requested, without a new handshake object.
std::shared_ptr<vl::ssh::transport::algo_factory_t> make_algo_factory(
    boost::asio::io_context& io, const client_handshake_t::credentials_getter_t& credentials,
    std::weak_ptr<node_id_t> server_id) {
    std::shared_ptr<vl::ssh::transport::algo_factory_client_t> factory = vl::ssh::transport::make_algo_factory_client();
    std::shared_ptr<const client_handshake_t::credentials_t> record = credentials();
    // Must be tested before the empty CA list: a record with an unusable CA and no certificates
    // would otherwise fall into the next branch and accept any RSA key. Here the factory goes back
    // without a host key algorithm added.
    if (record && record->ca_unusable) {
        util::log_debug("The CA certificates cannot be used: no server is trusted");
        return factory;
    }
    if (!record || record->ca.empty()) {
        factory->add_hostkey_algo(vl::ssh::hostkey_names::ssh_rsa, [&io, server_id] {
            return std::make_unique<verifier::ssh_rsa_t>(std::make_unique<trust_t>(io, server_id));
        });
        return factory;
    }
    // Capturing the record keeps its CA bytes alive until the verifier is built, even if the
    // current credentials have been replaced by then.
    factory->add_hostkey_algo(vl::ssh::hostkey_names::x509v3_gost2001, [&io, server_id, record] {
        return std::make_unique<verifier::detail::sync_t<verifier::x509v3_gost2001_t>>(
            load_ca(record->ca), std::make_unique<trust_t>(io, server_id));
    });
    return factory;
}

// Owns the stages of one handshake. Their callbacks capture this object, and just one of
// transport_done's error path or auth_done reports the result.
class client_handshake_t::impl_t {
public:
    impl_t(boost::asio::io_context& io, credentials_getter_t credentials, boost::asio::ip::tcp::socket socket,
           result_handler_t handler)
        : io_(io), credentials_(credentials()), creator_(io), handler_(std::move(handler)) {
        // The getter is called in the initialiser list and moved here afterwards; the reverse
        // order would call an emptied function. The lambda gets a weak reference to server_id_, so
        // it does not prolong the id's life.
        creator_.create_transport_layer(
            std::make_unique<vl::ssh::io::socket_impl_t>(std::move(socket)), transport_layer_creator_t::role_t::client,
            [&io, credentials = std::move(credentials), server_id = std::weak_ptr<node_id_t>(server_id_)] {
                return make_algo_factory(io, credentials, server_id);
            },
            [this](const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
                transport_done(error, std::move(transport));
            });
    }

private:
    void transport_done(const vl::ssh::exception_t* error, std::unique_ptr<transport_layer_t> transport) {
        if (error != nullptr) {
            finish(make_handshake_error(*error), node_id_t(), nullptr);
            return;
        }
        util::log_debug("Transport layer created successfully");
        // Without a record the own id is 0, and client_auth_t then tries "none" and leaves out the
        // id exchange.
        const node_id_t own_id = credentials_ ? credentials_->own_id : node_id_t();
        auth_ = std::make_unique<client_auth_t>(
            io_, own_id, std::move(transport),
            [this](std::exception_ptr auth_error, node_id_t peer, std::unique_ptr<transport_layer_t> authenticated) {
                auth_done(std::move(auth_error), peer, std::move(authenticated));
            });
    }

    void auth_done(std::exception_ptr error, node_id_t peer, std::unique_ptr<transport_layer_t> transport) {
        if (error) {
            // The transport handed back may be running the call that ended the authentication.
            util::post_destruction(io_, std::move(transport));
            finish(std::move(error), node_id_t(), nullptr);
            return;
        }
        // The peer id is 0 when "none" was enough. For example, if the host key gave id 5, a peer
        // of 0 reports 5, while an announced 7 replaces it and reports 7.
        auto connection = std::make_unique<vl::ssh::connection::connection_t>(io_, std::move(transport));
        // The id announced in the node-id exchange wins over the one of the host key.
        if (peer.value() != 0) {
            *server_id_ = peer;
        }
        finish(nullptr, *server_id_, std::make_unique<link_t>(io_, std::move(connection)));
    }

    // The owner may destroy this object from inside the handler.
    void finish(std::exception_ptr error, node_id_t peer, std::unique_ptr<link_t> link) {
        // The function object has to live outside this object: destroying the handshake from the
        // handler would otherwise destroy the function while it runs.
        result_handler_t handler = std::move(handler_);
        handler(std::move(error), peer, std::move(link));
    }

    boost::asio::io_context& io_;
    std::shared_ptr<const credentials_t> credentials_;
    std::shared_ptr<node_id_t> server_id_ = std::make_shared<node_id_t>();
    transport_layer_creator_t creator_;
    std::unique_ptr<client_auth_t> auth_;
    result_handler_t handler_;
};

client_handshake_t::client_handshake_t(boost::asio::io_context& io, credentials_getter_t credentials,
                                       boost::asio::ip::tcp::socket socket, result_handler_t handler)
    : impl_(std::make_unique<impl_t>(io, std::move(credentials), std::move(socket), std::move(handler))) {}

// Defined here because the header only declares impl_t, and unique_ptr needs the complete type to
// delete it.
client_handshake_t::~client_handshake_t() = default;

}  // namespace tn::link
