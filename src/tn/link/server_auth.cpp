/*
 * Runs the server side of SSH user authentication on a transport handed in by the caller and
 * learns which node is at the other end. impl_t is the authenticator's delegate: the transport
 * moves into the authenticator, comes back with auth_failed or auth_succeeded, and goes on into
 * another round or to the completion. The RSA trust check and the id exchange both get a pointer
 * to peer_id_, which auth_succeeded reports. Outcomes meet in finish, which empties completion_
 * before calling it, so a second outcome has nothing to call.
 */
#include "tn/link/server_auth.hpp"

#include "tn/link/id_exchange.hpp"
#include "tn/link/node_auth_names.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"
#include "vl/ssh/hostkey_signature_verifier/ssh_rsa.hpp"
#include "vl/ssh/userauth/server/auth.hpp"
#include "vl/ssh/userauth/server/auth_method/publickey.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace tn::link {

namespace {

namespace userauth = vl::ssh::userauth::server;
using vl::ssh::transport::transport_layer_t;
using vl::ssh::util::printable;

template <typename... Parts>
void log(const Parts&... parts) {
    util::log_debug("Auth (server): ", parts...);
}

// Every RSA key is welcome; the key names the peer. The signature is still checked.
class trust_t : public vl::ssh::hostkey_signature_verifier::ssh_rsa_t::trust_t {
public:
    // The pointer leads to peer_id_ of the impl_t that made this object, so the impl_t must
    // outlive it.
    trust_t(boost::asio::io_context& io, node_id_t* peer_id) : io_(io), peer_id_(peer_id) {}

    // Stores the id before it answers, so the id is in place when the verifier goes on. At this
    // point it is only a claim: it is reported once auth_succeeded runs.
    void check(const vl::ssh::util::scoped_rsa_t& key,
               vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        *peer_id_ = node_id_t::from_rsa_key(key.get());
        // Posting the answer keeps the handler from running inside check, so the caller's own call
        // returns first.
        boost::asio::post(io_, [handler = std::move(handler)] { handler(nullptr, true); });
    }

private:
    boost::asio::io_context& io_;
    node_id_t* peer_id_;
};

}  // namespace

// Can outlive its server_auth_t for a moment, because the owner's destructor hands it to
// post_destruction instead of deleting it on the spot.
class server_auth_t::impl_t : public userauth::auth_t::delegate_t {
public:
    impl_t(boost::asio::io_context& io, node_id_t own_id, std::unique_ptr<transport_layer_t> transport,
           completion_t completion)
        : io_(io), own_id_(own_id), completion_(std::move(completion)), authenticator_(io) {
        // The methods must be registered before start, which may ask for auth_method_factory() at
        // once.
        make_auth_method_factory();
        authenticator_.start(std::move(transport), this);
    }

    // The owner is gone: nothing is reported any more.
    void detach() { completion_ = nullptr; }

    userauth::auth_method_factory_t& auth_method_factory() override { return methods_; }
    bool reject_new_context(const userauth::auth_context_t&, const userauth::auth_context_t&) override { return false; }
    // One accepted method is enough to log in.
    bool needs_more(const userauth::auth_context_t&) override { return false; }

    // Counts the failure and then retries or gives up. With max_attempts at 5, failures one to
    // four leave 4, 3, 2 and 1 attempts and start another round on the same transport; the fifth
    // leaves 0 and ends in finish.
    void auth_failed(const userauth::auth_context_t& context, bool,
                     std::unique_ptr<transport_layer_t> transport) override {
        --attempts_left_;
        log("user ", printable(context.user), " failed to authenticate using method ", printable(context.method), " (",
            attempts_left_, " attempts remain)");
        if (attempts_left_ > 0) {
            authenticator_.start(std::move(transport), this);
            return;
        }
        // The transport may be running the call that brought this failure.
        util::post_destruction(io_, std::move(transport));
        finish(std::make_exception_ptr(std::runtime_error("Too many failed auth attempts")), node_id_t(), nullptr);
    }

    void auth_succeeded(const userauth::auth_context_t& context,
                        std::unique_ptr<transport_layer_t> transport) override {
        log("user ", printable(context.user), " successfully authenticated using method ", printable(context.method));
        finish(nullptr, peer_id_, std::move(transport));
    }

    // No transport comes back with an error, so the completion gets null in its place.
    void auth_error(const boost::system::error_code& error) override {
        finish(std::make_exception_ptr(boost::system::system_error(error)), node_id_t(), nullptr);
    }

private:
    void make_auth_method_factory() {
        auto algorithms = std::make_unique<userauth::auth_method::publickey::algo_factory_impl_t>();
        // The lambda runs later, when a client offers an "ssh-rsa" key. It may capture this
        // because the factory that holds it ends up in methods_, a member of this object. Any user
        // name but node_user gets no verifier.
        algorithms->add_algo("ssh-rsa",
                             [this](const std::string& user,
                                    const std::string&) -> std::unique_ptr<vl::ssh::hostkey_signature_verifier_t> {
                                 if (user != node_user) {
                                     log("invalid user name: ", printable(user));
                                     return nullptr;
                                 }
                                 return std::make_unique<vl::ssh::hostkey_signature_verifier::ssh_rsa_t>(
                                     std::make_unique<trust_t>(io_, &peer_id_));
                             });
        userauth::auth_method::add_publickey(methods_, io_, std::move(algorithms), node_service);
        // server_handshake_t passes a default id when it has no credentials; public key is then
        // the only method registered.
        if (own_id_.value() != 0) {
            methods_.add_method(id_exchange_method, node_service,
                                [this] { return std::make_unique<server_id_exchange_t>(io_, own_id_, &peer_id_); });
        }
    }

    void finish(std::exception_ptr error, node_id_t peer, std::unique_ptr<transport_layer_t> transport) {
        // Emptying the member first lets the completion destroy the owner: detach() then clears an
        // already empty completion_, not the function that is still running.
        completion_t completion = std::exchange(completion_, nullptr);
        if (!completion) {
            // Nobody takes the transport, which may be running the call that ended here.
            util::post_destruction(io_, std::move(transport));
            return;
        }
        completion(std::move(error), peer, std::move(transport));
    }

    boost::asio::io_context& io_;
    node_id_t own_id_;
    completion_t completion_;
    userauth::auth_t authenticator_;
    userauth::auth_method_factory_impl_t methods_;
    node_id_t peer_id_;
    unsigned attempts_left_ = max_attempts;
};

server_auth_t::server_auth_t(boost::asio::io_context& io, node_id_t own_id,
                             std::unique_ptr<transport_layer_t> transport, completion_t completion)
    : io_(io), impl_(std::make_unique<impl_t>(io, own_id, std::move(transport), std::move(completion))) {}

server_auth_t::~server_auth_t() {
    // The authenticator may be running the call that destroys this object.
    impl_->detach();
    // detach() has to come first, since an outcome may still arrive before the posted destruction
    // runs.
    util::post_destruction(io_, std::move(impl_));
}

}  // namespace tn::link
