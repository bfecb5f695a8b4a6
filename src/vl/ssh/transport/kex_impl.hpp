#pragma once

#include "vl/ssh/role.hpp"
#include "vl/ssh/transport/algo_factory.hpp"
#include "vl/ssh/transport/kex.hpp"
#include "vl/ssh/transport/kex_algo.hpp"
#include "vl/ssh/util/randomizer.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::ssh::transport {

using algo_factory_source_t = std::function<std::shared_ptr<algo_factory_t>()>;

// The key exchanges of one transport: KEXINIT, negotiation, the negotiated method, key
// derivation and NEWKEYS. Serves the first exchange and every re-key.
class kex_impl_t : public kex_t, private kex_algo_t::delegate_t {
public:
    enum class kex_state_t : std::uint32_t { expecting_kexinit = 0, method_running = 1, expecting_newkeys = 2 };

    // The identification strings come without their line end; `role` is the side this end
    // plays.
    kex_impl_t(boost::asio::io_context& io, algo_factory_source_t factory_source, role_t role, std::string own_version,
               std::string peer_version);

    void start_active(kex_t::delegate_t* delegate) override;
    void start_passive(kex_t::delegate_t* delegate, boost::asio::const_buffer kexinit) override;
    void packet_received(boost::asio::const_buffer payload) override;
    const std::string& session_id() const override;

private:
    struct negotiated_t {
        std::string kex;
        std::string hostkey;
        std::string in_cipher;
        std::string out_cipher;
        std::string in_mac;
        std::string out_mac;
        std::string in_compression;
        std::string out_compression;
    };

    bool is_server() const { return role_ == role_t::server; }
    void send_kexinit();
    void handle_kexinit(boost::asio::const_buffer payload);
    negotiated_t negotiate_all(const std::vector<std::vector<std::string>>& peer_lists);
    void handle_newkeys(boost::asio::const_buffer payload);
    void destroy_method_later();

    // kex_algo_t::delegate_t
    const std::string& client_version() const override { return v_c_; }
    const std::string& server_version() const override { return v_s_; }
    const std::string& client_kexinit() const override { return i_c_; }
    const std::string& server_kexinit() const override { return i_s_; }
    void send(std::string payload) override;
    void request_packet() override;
    void kex_algo_done(std::string shared_secret, std::string exchange_hash) override;
    void fail(const exception_t& error) override;

    boost::asio::io_context& io_;
    kex_t::delegate_t* delegate_ = nullptr;
    algo_factory_source_t factory_source_;
    std::shared_ptr<algo_factory_t> factory_;
    role_t role_;
    std::optional<std::string> session_id_;
    util::randomizer_t randomizer_;
    std::string v_c_;
    std::string i_c_;
    std::string v_s_;
    std::string i_s_;
    std::unique_ptr<kex_algo_t> method_;
    in_cipher_creator_t in_cipher_creator_;
    out_cipher_creator_t out_cipher_creator_;
    mac_creator_t in_mac_creator_;
    mac_creator_t out_mac_creator_;
    newkeys_t keys_;
    std::string exchange_hash_;
    kex_state_t state_ = kex_state_t::expecting_kexinit;
    bool ignore_next_ = false;
};

}  // namespace vl::ssh::transport
