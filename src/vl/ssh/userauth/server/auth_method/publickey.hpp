#pragma once

#include "vl/ssh/hostkey_signature_verifier.hpp"
#include "vl/ssh/userauth/server/auth_method.hpp"
#include "vl/ssh/userauth/server/auth_method_factory.hpp"
#include "vl/ssh/util/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vl::ssh::userauth::server::auth_method {

namespace publickey {

// The public-key algorithms a server accepts: a verifier per (algorithm, user, service).
class algo_factory_t {
public:
    virtual ~algo_factory_t() = default;
    // Null when the algorithm is not registered or the creator refuses.
    virtual std::unique_ptr<hostkey_signature_verifier_t> create(const std::string& algorithm, const std::string& user,
                                                                 const std::string& service) = 0;
};

class algo_factory_impl_t : public algo_factory_t {
public:
    using creator_t = std::function<std::unique_ptr<hostkey_signature_verifier_t>(const std::string& user,
                                                                                  const std::string& service)>;

    // An existing name keeps its first creator.
    void add_algo(const std::string& algorithm, creator_t creator) { creators_.emplace(algorithm, std::move(creator)); }

    std::unique_ptr<hostkey_signature_verifier_t> create(const std::string& algorithm, const std::string& user,
                                                         const std::string& service) override;

private:
    std::map<std::string, creator_t> creators_;
};

}  // namespace publickey

// "publickey": every key of a registered algorithm gets SSH_MSG_USERAUTH_PK_OK; a signed
// request is accepted when its verifier, trust decision included, accepts the signature.
class publickey_t : public auth_method_t {
public:
    publickey_t(boost::asio::io_context& io, std::shared_ptr<publickey::algo_factory_t> algorithms)
        : io_(io), algorithms_(std::move(algorithms)) {}

    void handle_request(delegate_t& delegate, boost::asio::const_buffer data) override;
    void packet_received(boost::asio::const_buffer data) override;

private:
    void verified(const exception_t* error, bool valid);

    boost::asio::io_context& io_;
    std::shared_ptr<publickey::algo_factory_t> algorithms_;
    delegate_t* delegate_ = nullptr;
    std::unique_ptr<hostkey_signature_verifier_t> verifier_;
    util::callback_wrapper_t token_;
};

// Registers "publickey" for `service` with creators that share `algorithms`.
void add_publickey(auth_method_factory_impl_t& factory, boost::asio::io_context& io,
                   std::unique_ptr<publickey::algo_factory_t> algorithms, const std::string& service);

}  // namespace vl::ssh::userauth::server::auth_method
