#pragma once

#include "vl/ssh/hostkey_signature_verifier.hpp"
#include "vl/ssh/signature_capable_hostkey.hpp"
#include "vl/ssh/transport/algo_factory_client.hpp"
#include "vl/ssh/transport/algo_factory_server.hpp"
#include "vl/ssh/transport/kex.hpp"
#include "vl/ssh/util/digest.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <vector>

// Stand-ins around the key exchange: a recording transport side, host keys that sign by
// prefixing, and a method whose result the test chooses.
struct kex_recorder_t : vl::ssh::transport::kex_t::delegate_t {
    std::vector<std::string> sent;
    int requests = 0;
    std::optional<std::string> done_hash;
    std::optional<vl::ssh::transport::newkeys_t> keys;
    std::vector<vl::ssh::exception_t> failures;

    void kex_done(vl::ssh::transport::newkeys_t new_keys, std::string exchange_hash) override {
        keys = std::move(new_keys);
        done_hash = std::move(exchange_hash);
    }
    void kex_failed(const vl::ssh::exception_t& error) override { failures.push_back(error); }
    void send_kex_packet(std::string payload) override { sent.push_back(std::move(payload)); }
    void request_packet() override { ++requests; }
};

class prefix_signer_t : public vl::ssh::signature_capable_hostkey_t {
public:
    explicit prefix_signer_t(boost::asio::io_context& io) : io_(io) {}
    const std::string& name() const override { return name_; }
    const std::string& public_key_blob() const override { return blob_; }
    void sign(const std::string& data, vl::ssh::signature_capable_hostkey::sign_handler_t handler) override {
        boost::asio::post(io_, [handler, data] { handler(nullptr, "signed:" + data); });
    }

private:
    boost::asio::io_context& io_;
    std::string name_ = "ssh-rsa";
    std::string blob_ = "test host key blob";
};

class prefix_verifier_t : public vl::ssh::hostkey_signature_verifier_t {
public:
    void verify(const std::string& key_blob, const std::string& data, const std::string& signature,
                vl::ssh::hostkey_signature_verifier::verify_handler_t handler) override {
        handler(nullptr, key_blob == "test host key blob" && signature == "signed:" + data);
    }
};

// A method that asks for one packet (or none) and then reports the chosen K and H.
struct method_script_t {
    std::string k;
    std::string h;
    bool wants_packet = false;
    std::vector<std::string> packets;
};

class scripted_method_t : public vl::ssh::transport::kex_algo_t {
public:
    explicit scripted_method_t(method_script_t& script) : script_(script) {}
    void start(delegate_t* delegate) override {
        delegate_ = delegate;
        if (script_.wants_packet) {
            delegate->request_packet();
        } else {
            delegate->kex_algo_done(script_.k, script_.h);
        }
    }
    void packet_received(boost::asio::const_buffer payload) override {
        script_.packets.push_back(vl::ssh::util::to_string(payload));
        delegate_->request_packet();
    }
    std::string hash(const std::string& data) const override {
        return vl::ssh::util::digest_t(vl::ssh::util::digest_type_t::sha1).digest(data);
    }

private:
    method_script_t& script_;
    delegate_t* delegate_ = nullptr;
};

// The ten name-lists of a KEXINIT as the peer sends them.
struct kexinit_lists_t {
    std::string kex = "test-kex";
    std::string hostkeys = "ssh-rsa";
    std::string ciphers_c2s = "aes128-ctr";
    std::string ciphers_s2c = "aes128-ctr";
    std::string macs_c2s = "hmac-sha1";
    std::string macs_s2c = "hmac-sha1";
    std::string compression_c2s = "none";
    std::string compression_s2c = "none";
    bool first_kex_packet_follows = false;
};

inline std::string make_kexinit(const kexinit_lists_t& lists) {
    namespace util = vl::ssh::util;
    std::string payload;
    util::write_byte(payload, 20);
    util::write_raw(payload, std::string(16, 'c'));
    for (const auto* list : {&lists.kex, &lists.hostkeys, &lists.ciphers_c2s, &lists.ciphers_s2c, &lists.macs_c2s,
                             &lists.macs_s2c, &lists.compression_c2s, &lists.compression_s2c}) {
        util::write_string(payload, *list);
    }
    util::write_string(payload, std::string_view());
    util::write_string(payload, std::string_view());
    util::write_boolean(payload, lists.first_kex_packet_follows);
    util::write_uint32(payload, 0);
    return payload;
}
