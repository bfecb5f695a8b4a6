/*
 * Runs up to two user authentication attempts, one after the other, over a single transport. The
 * transport moves into each attempt and comes back with its result, so the second attempt can use
 * it again. Each way to end goes through one function, which empties the stored completion before
 * calling it, so the owner hears one result at most. The working object is separate from the
 * public one because its authenticator may still be on the call stack when the owner destroys the
 * public one.
 */
#include "tn/link/client_auth.hpp"

#include "tn/link/id_exchange.hpp"
#include "tn/link/node_auth_names.hpp"
#include "tn/util/log.hpp"
#include "tn/util/post_destruction.hpp"
#include "vl/ssh/error.hpp"
#include "vl/ssh/userauth/client/auth.hpp"
#include "vl/ssh/userauth/client/auth_method/none.hpp"

#include <boost/algorithm/string/join.hpp>
#include <boost/system/system_error.hpp>

namespace tn::link {

namespace {

namespace userauth = vl::ssh::userauth::client;
using vl::ssh::transport::transport_layer_t;
using result_t = userauth::auth_t::auth_result_t;

template <typename... Parts>
void log(const Parts&... parts) {
    util::log_debug("Auth (client): ", parts...);
}

const char* result_text(result_t result) {
    // clang-format off
    switch (result) {
        case result_t::succeeded: return "succeeded";
        case result_t::partially_succeeded: return "partially succeeded";
        case result_t::failed: return "failed";
        case result_t::aborted: return "aborted";
    }
    // clang-format on
    return "failed";
}

std::exception_ptr system_error(const boost::system::error_code& code, const std::string& text) {
    return std::make_exception_ptr(boost::system::system_error(code, text));
}

}  // namespace

// The attempts' callbacks hold a raw pointer to this object, so it must stay alive and in place
// while they can still run. An empty completion_ means that the result was delivered or that the
// owner has gone.
class client_auth_t::impl_t {
public:
    impl_t(boost::asio::io_context& io, node_id_t own_id, std::unique_ptr<transport_layer_t> transport,
           completion_t completion)
        : io_(io), own_id_(own_id), completion_(std::move(completion)), authenticator_(io) {
        // Started in the body, after the initialisers, so that peer_id_, which is declared after
        // the authenticator, already exists.
        authenticator_.authenticate(
            std::move(transport), std::make_unique<userauth::auth_method::none_t>(), node_user, node_service,
            [this](const boost::system::error_code& error, result_t result, std::set<std::string> methods,
                   std::unique_ptr<transport_layer_t> t) { none_done(error, result, methods, std::move(t)); });
    }

    // The owner is gone: nothing is reported any more.
    void detach() { completion_ = nullptr; }

private:
    // An error means that the attempt itself broke, and it ends the authentication. Without an
    // error, each result other than success, a partial one included, goes on to the check for the
    // id exchange.
    void none_done(const boost::system::error_code& error, result_t result, const std::set<std::string>& methods,
                   std::unique_ptr<transport_layer_t> transport) {
        if (error) {
            finish(system_error(error, "none userauth"), node_id_t(), std::move(transport));
            return;
        }
        if (result == result_t::succeeded) {
            log("successfully authenticated using method none");
            // "none" carries no node id, so the peer is reported as 0 and the handshake keeps the
            // id taken from the host key.
            finish(nullptr, node_id_t(), std::move(transport));
            return;
        }
        log("none authentication ", result_text(result),
            "; authentications that can continue: ", boost::algorithm::join(methods, ","));
        // The server end of the exchange refuses a request whose id is 0, so a node without an id
        // skips the attempt instead of sending it.
        if (methods.count(id_exchange_method) == 0 || own_id_.value() == 0) {
            no_more_methods(std::move(transport));
            return;
        }
        log("attempting to authenticate using id exchange");
        // The method object writes the server's id straight into peer_id_ when the reply arrives;
        // id_exchange_done reads it from there.
        authenticator_.authenticate(
            std::move(transport), std::make_unique<client_id_exchange_t>(own_id_, &peer_id_), node_user, node_service,
            [this](const boost::system::error_code& e, result_t r, std::set<std::string> m,
                   std::unique_ptr<transport_layer_t> t) { id_exchange_done(e, r, m, std::move(t)); });
    }

    void id_exchange_done(const boost::system::error_code& error, result_t result, const std::set<std::string>& methods,
                          std::unique_ptr<transport_layer_t> transport) {
        if (error) {
            finish(system_error(error, std::string(id_exchange_method) + " userauth"), node_id_t(),
                   std::move(transport));
            return;
        }
        if (result == result_t::succeeded) {
            log("successfully authenticated using id exchange");
            finish(nullptr, peer_id_, std::move(transport));
            return;
        }
        log("id exchange authentication ", result_text(result),
            "; authentications that can continue: ", boost::algorithm::join(methods, ","));
        no_more_methods(std::move(transport));
    }

    void no_more_methods(std::unique_ptr<transport_layer_t> transport) {
        log("no more authentication methods available");
        finish(system_error(vl::ssh::make_error_code(vl::ssh::disconnect_reason_t::no_more_auth_methods_available),
                            "userauth"),
               node_id_t(), std::move(transport));
    }

    // Takes the completion out of the member first: a local copy stays valid whatever the callback
    // does to the owner, and a later call finds the member empty.
    void finish(std::exception_ptr error, node_id_t peer, std::unique_ptr<transport_layer_t> transport) {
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
    node_id_t peer_id_;
};

client_auth_t::client_auth_t(boost::asio::io_context& io, node_id_t own_id,
                             std::unique_ptr<transport_layer_t> transport, completion_t completion)
    : io_(io), impl_(std::make_unique<impl_t>(io, own_id, std::move(transport), std::move(completion))) {}

client_auth_t::~client_auth_t() {
    // The authenticator may be running the call that destroys this object.
    impl_->detach();
    // Detaching must come first, since the move leaves impl_ null. An attempt that ends before the
    // posted destruction then reaches finish with an empty completion, and its transport is
    // disposed of there.
    util::post_destruction(io_, std::move(impl_));
}

}  // namespace tn::link
