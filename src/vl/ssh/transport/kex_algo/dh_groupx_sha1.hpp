#pragma once

#include "vl/ssh/hostkey_signature_verifier.hpp"
#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/transport/kex_algo.hpp"
#include "vl/ssh/util/bignum.hpp"

#include <memory>
#include <string>

namespace vl::ssh::transport::kex_algo {

// "diffie-hellman-group1-sha1" and "diffie-hellman-group14-sha1" (RFC 4253 section 8): what
// both sides share.
class dh_groupx_sha1_t : public kex_algo_t {
public:
    enum class group_t : std::uint32_t { group1 = 0, group14 = 1 };

    explicit dh_groupx_sha1_t(group_t group) : group_(group) {}

    void start(delegate_t* delegate) override;
    std::string hash(const std::string& data) const override;

protected:
    virtual void begin() = 0;

    // The peer's public value, refused unless 1 < value < p - 1 (RFC 4253 section 8).
    void check_peer_value(const util::scoped_bignum_t& value) const;
    // K = peer ^ x mod p.
    util::scoped_bignum_t shared_secret(const util::scoped_bignum_t& peer) const;
    // H = SHA-1(V_C || V_S || I_C || I_S || K_S || e || f || K).
    std::string exchange_hash(const std::string& host_key_blob, const BIGNUM* e, const BIGNUM* f,
                              const BIGNUM* k) const;
    delegate_t* take_delegate();

    delegate_t* delegate_ = nullptr;
    util::scoped_bignum_t p_;
    util::scoped_bignum_t g_;
    util::scoped_bignum_t x_;
    util::scoped_bignum_t own_public_;
    group_t group_;
};

namespace client {

// Sends e, checks the server's host key and its signature over H.
class dh_groupx_sha1_t : public kex_algo::dh_groupx_sha1_t {
public:
    dh_groupx_sha1_t(group_t group, std::unique_ptr<hostkey_signature_verifier_t> verifier)
        : kex_algo::dh_groupx_sha1_t(group), verifier_(std::move(verifier)) {}

    void packet_received(boost::asio::const_buffer payload) override;

private:
    void begin() override;
    void on_verified(const exception_t* error, bool valid);

    std::unique_ptr<hostkey_signature_verifier_t> verifier_;
    util::scoped_bignum_t k_;
    std::string h_;
};

void add_dh_groupx_sha1(algo_factory_client_t& factory, dh_groupx_sha1_t::group_t group);

}  // namespace client

namespace server {

// Answers e with f and the host key's signature over H.
class dh_groupx_sha1_t : public kex_algo::dh_groupx_sha1_t {
public:
    dh_groupx_sha1_t(group_t group, std::unique_ptr<signature_capable_hostkey_t> host_key)
        : kex_algo::dh_groupx_sha1_t(group), host_key_(std::move(host_key)) {}

    void packet_received(boost::asio::const_buffer payload) override;

private:
    void begin() override;
    void on_signed(const exception_t* error, std::string signature);

    std::unique_ptr<signature_capable_hostkey_t> host_key_;
    util::scoped_bignum_t k_;
    std::string h_;
};

void add_dh_groupx_sha1(algo_factory_server_t& factory, dh_groupx_sha1_t::group_t group);

}  // namespace server

}  // namespace vl::ssh::transport::kex_algo
