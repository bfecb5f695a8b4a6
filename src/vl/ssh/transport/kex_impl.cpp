/*
 * Drives one key exchange at a time, from the KEXINIT messages to the new keys. Both starts send
 * this side's KEXINIT; the active one then waits for the peer's, while the passive one handles the
 * peer's at once. The name-lists are negotiated and the chosen method takes over, calling back
 * through send(), request_packet() and kex_algo_done() or fail(). The finished method yields K and
 * H, from which ciphers and MACs are built; they are held in keys_ until the peer's NEWKEYS
 * arrives and kex_done() hands them on.
 */
#include "vl/ssh/transport/kex_impl.hpp"

#include "vl/ssh/error.hpp"
#include "vl/ssh/log.hpp"
#include "vl/ssh/transport/messages.hpp"
#include "vl/ssh/util/in_payload.hpp"
#include "vl/ssh/util/out_payload.hpp"
#include "vl/ssh/util/post_destruction.hpp"
#include "vl/ssh/util/printable.hpp"

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <array>

namespace vl::ssh::transport {

namespace {

template <typename... Parts>
void log(log_level_t level, const Parts&... parts) {
    vl::ssh::log(log_facility_t::kex, level, "Kex: ", parts...);
}

constexpr const char* context = "Key exchange";
constexpr std::size_t cookie_length = 16;

using name_list_t = std::vector<std::string>;

// The ten name-lists of a KEXINIT, in wire order.
// clang-format off
enum list_t : std::size_t {
    // The values index the name-list arrays and list_labels, so all of them must keep the same
    // order. list_count is the array size, not a list.
    kex_list, hostkey_list, encryption_c2s, encryption_s2c, mac_c2s, mac_s2c, compression_c2s, compression_s2c,
    languages_c2s, languages_s2c, list_count
};
// clang-format on

// clang-format off
constexpr std::array<const char*, list_count> list_labels = {
    "kex_algorithms=", "server_host_key_algorithms=", "encryption_algorithms_client_to_server=",
    "encryption_algorithms_server_to_client=", "mac_algorithms_client_to_server=",
    "mac_algorithms_server_to_client=", "compression_algorithms_client_to_server=",
    "compression_algorithms_server_to_client=", "languages_client_to_server=", "languages_server_to_client="};
// clang-format on

// Category names of the log lines and errors of the other negotiations, by list.
const char* category_name(std::size_t list) {
    // clang-format off
    switch (list) {
    case encryption_c2s: return "client-to-server encryption";
    case encryption_s2c: return "server-to-client encryption";
    case mac_c2s: return "client-to-server MAC";
    case mac_s2c: return "server-to-client MAC";
    case compression_c2s: return "client-to-server compression";
    default: return "server-to-client compression";
    }
    // clang-format on
}

// Encryption and MAC lists are tested by name and the rest falls to compression, so a new kind of
// list needs its own branch here.
error_t category_error(std::size_t list) {
    if (list == encryption_c2s || list == encryption_s2c) {
        return error_t::no_common_encryption_algorithm;
    }
    if (list == mac_c2s || list == mac_s2c) {
        return error_t::no_common_mac_algorithm;
    }
    return error_t::no_common_compression_algorithm;
}

// An empty text must give an empty list, because split() would return one empty name for it. "a,b"
// gives two names.
name_list_t split_names(const std::string& text) {
    name_list_t names;
    if (!text.empty()) {
        boost::algorithm::split(names, text, [](char c) { return c == ','; });
    }
    return names;
}

bool contains(const name_list_t& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The names may come from the peer, so they pass through printable() before they reach the log.
std::string describe_lists(const std::array<name_list_t, list_count>& lists, bool first_kex_packet_follows) {
    std::string text;
    for (std::size_t i = 0; i < list_count; ++i) {
        text += "\n  ";
        text += list_labels[i];
        text += util::printable(boost::algorithm::join(lists[i], ","));
    }
    text += "\n  first_kex_packet_follows=";
    text += first_kex_packet_follows ? "true" : "false";
    return text;
}

}  // namespace

// v_c_ is the client's version and v_s_ the server's, whichever side this is, because the exchange
// hash takes them in that order. A client copies own_version and a server moves it, so neither
// string is read after being moved from.
kex_impl_t::kex_impl_t(boost::asio::io_context& io, algo_factory_source_t factory_source, role_t role,
                       std::string own_version, std::string peer_version)
    : io_(io),
      factory_source_(std::move(factory_source)),
      role_(role),
      randomizer_(util::make_randomizer()),
      v_c_(role == role_t::server ? std::move(peer_version) : own_version),
      v_s_(role == role_t::server ? std::move(own_version) : std::move(peer_version)) {}

// Gives an empty string until the first exchange has produced its hash.
const std::string& kex_impl_t::session_id() const {
    static const std::string none;
    return session_id_ ? *session_id_ : none;
}

// The state is set before the packet is requested, so that the peer's KEXINIT is routed to
// handle_kexinit() even if it arrives during the request.
void kex_impl_t::start_active(kex_t::delegate_t* delegate) {
    delegate_ = delegate;
    log(log_level_t::errors, "starting active key exchange");
    send_kexinit();
    state_ = kex_state_t::expecting_kexinit;
    ignore_next_ = false;
    delegate_->request_packet();
}

// The peer's KEXINIT is already here, so no packet is requested. This side's own must still be
// sent first, since the exchange hash covers both and sending it sets up factory_.
void kex_impl_t::start_passive(kex_t::delegate_t* delegate, boost::asio::const_buffer kexinit) {
    delegate_ = delegate;
    log(log_level_t::errors, "starting passive key exchange");
    send_kexinit();
    ignore_next_ = false;
    handle_kexinit(kexinit);
}

// Offers the same names for both directions and leaves the two language lists empty. The factory
// is fetched anew for each exchange and stays in factory_, so negotiation works on the lists
// offered here.
void kex_impl_t::send_kexinit() {
    factory_ = factory_source_();
    factory_->begin_kex();
    std::array<name_list_t, list_count> lists;
    lists[kex_list] = factory_->kex_algorithms();
    lists[hostkey_list] = factory_->hostkey_algorithms();
    lists[encryption_c2s] = lists[encryption_s2c] = factory_->encryption_algorithms();
    lists[mac_c2s] = lists[mac_s2c] = factory_->mac_algorithms();
    lists[compression_c2s] = lists[compression_s2c] = factory_->compression_algorithms();

    std::string payload;
    util::write_byte(payload, messages::kexinit);
    // Fresh random bytes make each KEXINIT, and with it the exchange hash, differ between
    // exchanges.
    util::write_raw(payload, randomizer_(cookie_length));
    for (const auto& list : lists) {
        util::write_string(payload, boost::algorithm::join(list, ","));
    }
    // This side never sends a guessed packet, so the flag is false. The zero after it is the
    // reserved field.
    util::write_boolean(payload, false);
    util::write_uint32(payload, 0);

    if (log_enabled(log_facility_t::kex, log_level_t::information)) {
        log(log_level_t::information, "sending SSH_MSG_KEXINIT:", describe_lists(lists, false));
    }
    (is_server() ? i_s_ : i_c_) = payload;
    // The payload is moved away here, so the copy for the exchange hash has to be taken before.
    delegate_->send_kex_packet(std::move(payload));
}

// The whole payload is stored, message number and cookie included, because the exchange hash
// covers it byte for byte. The parts are then read in wire order, and a wrong number or trailing
// bytes throw.
void kex_impl_t::handle_kexinit(boost::asio::const_buffer payload) {
    (is_server() ? i_c_ : i_s_) = util::to_string(payload);
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::kexinit) {
        throw unexpected_message_type_error(number, context);
    }
    // The cookie plays no part in the negotiation; it counts only through the stored payload.
    in.skip(cookie_length);
    std::array<name_list_t, list_count> peer;
    for (auto& list : peer) {
        list = split_names(in.read_string_copy());
    }
    const bool first_kex_packet_follows = in.read_boolean();
    in.read_uint32();
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    if (log_enabled(log_facility_t::kex, log_level_t::information)) {
        log(log_level_t::information, "received SSH_MSG_KEXINIT:", describe_lists(peer, first_kex_packet_follows));
    }

    // Throws when a category has no common name, before the method or the creators are replaced.
    const negotiated_t chosen = negotiate_all({peer.begin(), peer.end()});

    method_ = factory_->create_kex_algo(chosen.kex, chosen.hostkey);
    // Ciphers and MACs can't be built yet because their keys depend on the method's result, so
    // only creators are kept. Compressors need no key and are made at once.
    in_cipher_creator_ = factory_->in_cipher_creator(chosen.in_cipher);
    out_cipher_creator_ = factory_->out_cipher_creator(chosen.out_cipher);
    in_mac_creator_ = factory_->mac_creator(chosen.in_mac);
    out_mac_creator_ = factory_->mac_creator(chosen.out_mac);
    keys_.in_compressor = factory_->create_in_compressor(chosen.in_compression);
    keys_.out_compressor = factory_->create_out_compressor(chosen.out_compression);
    factory_->end_kex();

    // A guess is right only when both the key exchange and the host-key algorithm that the
    // peer listed first are the ones chosen (RFC 4253 section 7.1).
    if (first_kex_packet_follows &&
        (peer[kex_list].front() != chosen.kex || peer[hostkey_list].front() != chosen.hostkey)) {
        // If the peer listed group14 first and set the flag but group1 was chosen, its next packet
        // belongs to group14 and must be dropped. front() is valid here because negotiation found
        // a common name in both lists.
        log(log_level_t::trace, "remote side made a wrong KEX algorithm guess; will ignore next KEX packet");
        ignore_next_ = true;
    }
    // Comes last because the method may at once send a packet or request one, which relies on
    // ignore_next_ and the creators being in place.
    method_->start(this);
}

// The client's order of preference decides each category. If the client lists
// aes256-ctr,aes128-ctr and the server aes128-ctr,aes256-ctr, both sides arrive at aes256-ctr.
// Languages are not negotiated.
kex_impl_t::negotiated_t kex_impl_t::negotiate_all(const std::vector<std::vector<std::string>>& peer_lists) {
    // This and server_list map the roles to the peer's lists or the factory's own, so the code
    // below is the same on both sides.
    auto client_list = [&](std::size_t list) {
        if (is_server()) {
            return peer_lists[list];
        }
        // clang-format off
        switch (list) {
        case kex_list: return factory_->kex_algorithms();
        case hostkey_list: return factory_->hostkey_algorithms();
        case encryption_c2s: case encryption_s2c: return factory_->encryption_algorithms();
        case mac_c2s: case mac_s2c: return factory_->mac_algorithms();
        default: return factory_->compression_algorithms();
        }
        // clang-format on
    };
    auto server_list = [&](std::size_t list) {
        if (!is_server()) {
            return peer_lists[list];
        }
        // clang-format off
        switch (list) {
        case kex_list: return factory_->kex_algorithms();
        case hostkey_list: return factory_->hostkey_algorithms();
        case encryption_c2s: case encryption_s2c: return factory_->encryption_algorithms();
        case mac_c2s: case mac_s2c: return factory_->mac_algorithms();
        default: return factory_->compression_algorithms();
        }
        // clang-format on
    };

    negotiated_t chosen;
    const auto client_kex = client_list(kex_list);
    const auto server_kex = server_list(kex_list);
    const auto client_hostkeys = client_list(hostkey_list);
    const auto server_hostkeys = server_list(hostkey_list);
    // Key exchange and host key are chosen as a pair. A common method for which no common host-key
    // algorithm is supported is passed over, and the client's next method is tried.
    for (const auto& k : client_kex) {
        if (!contains(server_kex, k)) {
            continue;
        }
        for (const auto& h : client_hostkeys) {
            if (contains(server_hostkeys, h) && factory_->supports(k, h)) {
                chosen.kex = k;
                chosen.hostkey = h;
                break;
            }
        }
        // The inner break leaves only the host-key loop; a filled name ends the outer one too.
        if (!chosen.kex.empty()) {
            break;
        }
    }
    if (chosen.kex.empty()) {
        log(log_level_t::errors, "no common KEX algorithm");
        throw kex_error(make_error_code(error_t::no_common_kex_algorithm));
    }
    log(log_level_t::errors, "selected KEX algorithm ", chosen.kex, " with hostkey algorithm ", chosen.hostkey);

    // Takes the first client name that the server also has. Throws the error of the category if
    // there is none, which also happens when either list is empty.
    auto negotiate = [&](std::size_t list) {
        const auto client = client_list(list);
        const auto server = server_list(list);
        for (const auto& name : client) {
            if (contains(server, name)) {
                log(log_level_t::errors, "selected ", category_name(list), " algorithm: ", name);
                return name;
            }
        }
        log(log_level_t::errors, "no common ", category_name(list), " algorithm");
        throw kex_error(make_error_code(category_error(list)));
    };
    // Receive and send direction as seen from this side; a client takes server-to-client first.
    // clang-format off
    const std::array<std::size_t, 6> order =
        is_server() ? std::array<std::size_t, 6>{encryption_c2s, encryption_s2c, mac_c2s, mac_s2c, compression_c2s,
                                                 compression_s2c}
                    : std::array<std::size_t, 6>{encryption_s2c, encryption_c2s, mac_s2c, mac_c2s, compression_s2c,
                                                 compression_c2s};
    // clang-format on
    std::array<std::string, 6> names;
    // A client fills names[0] from encryption_s2c and names[1] from encryption_c2s, a server the
    // other way round, so the even entries mean "receive" for both.
    for (std::size_t i = 0; i < order.size(); ++i) {
        names[i] = negotiate(order[i]);
    }
    // names[0], [2], [4] are the receive direction of this side, the others the send direction.
    chosen.in_cipher = names[0];
    chosen.out_cipher = names[1];
    chosen.in_mac = names[2];
    chosen.out_mac = names[3];
    chosen.in_compression = names[4];
    chosen.out_compression = names[5];
    return chosen;
}

// Dispatches by state, so a packet out of turn reaches a handler that checks its message number
// and throws.
void kex_impl_t::packet_received(boost::asio::const_buffer payload) {
    // Checked before the state, since the wrongly guessed packet comes when the method expects its
    // first one. One packet is dropped and another requested in its place, leaving the method
    // unaware of it.
    if (ignore_next_) {
        log(log_level_t::trace, "ignoring KEX packet due to remote side's wrong guess of KEX algorithm");
        ignore_next_ = false;
        delegate_->request_packet();
        return;
    }
    switch (state_) {
    case kex_state_t::expecting_kexinit:
        handle_kexinit(payload);
        break;
    case kex_state_t::method_running:
        method_->packet_received(payload);
        break;
    case kex_state_t::expecting_newkeys:
        handle_newkeys(payload);
        break;
    }
}

void kex_impl_t::send(std::string payload) { delegate_->send_kex_packet(std::move(payload)); }

// Called by the running method. Setting the state here is what ends the KEXINIT phase, on the
// passive path as well, where start_passive() sets no state.
void kex_impl_t::request_packet() {
    state_ = kex_state_t::method_running;
    delegate_->request_packet();
}

// shared_secret arrives already encoded as an mpint, so it can be joined to the hash directly as
// the common start of each derivation.
void kex_impl_t::kex_algo_done(std::string shared_secret, std::string exchange_hash) {
    // Later exchanges keep the first hash as the session identifier, while exchange_hash_ changes
    // each time.
    if (!session_id_) {
        session_id_ = exchange_hash;
    }
    exchange_hash_ = exchange_hash;
    const kex_algo_t& method = *method_;
    const std::string prefix = shared_secret + exchange_hash;
    const std::string& session = *session_id_;
    // RFC 4253 section 7.2: K1 = HASH(K || H || X || session_id), Kn+1 = HASH(K || H || K1 || ... || Kn).
    auto derivation = [&](char letter) -> key_derivation_t {
        // Refers to the method and to locals of kex_algo_done(), so a creator must call it before
        // that function returns and must not keep it.
        return [&method, &prefix, &session, letter](std::size_t n) {
            std::string key = method.hash(prefix + letter + session);
            // Each round hashes all key bytes so far. With a 20-byte hash, n = 32 takes one extra
            // round to reach 40 bytes and is cut to 32; n = 16 needs no round and is cut from 20.
            while (key.size() < n) {
                key += method.hash(prefix + key);
            }
            key.resize(n);
            return key;
        };
    };
    // Letters: A, B initialisation vectors; C, D keys; E, F integrity keys; client-to-server first.
    const bool server = is_server();
    // A server receives client-to-server data and so uses key C with vector A; a client receives
    // the other direction and uses D with B. The send side takes the opposite pair, so that one
    // side's output matches the other's input.
    keys_.in_cipher = in_cipher_creator_(derivation(server ? 'C' : 'D'), derivation(server ? 'A' : 'B'));
    keys_.out_cipher = out_cipher_creator_(derivation(server ? 'D' : 'C'), derivation(server ? 'B' : 'A'));
    keys_.in_mac = in_mac_creator_(derivation(server ? 'E' : 'F'));
    keys_.out_mac = out_mac_creator_(derivation(server ? 'F' : 'E'));

    // Must follow the derivations, which still hash through the method.
    destroy_method_later();
    log(log_level_t::information, "sending SSH_MSG_NEWKEYS");
    // This side's NEWKEYS goes out now, but kex_done() waits until the peer's has come in.
    delegate_->send_kex_packet(std::string(1, static_cast<char>(messages::newkeys)));
    state_ = kex_state_t::expecting_newkeys;
    delegate_->request_packet();
}

// The message is a bare number, so further bytes are refused.
void kex_impl_t::handle_newkeys(boost::asio::const_buffer payload) {
    util::in_payload_t in(payload.data(), payload.size());
    const std::uint8_t number = in.read_byte();
    if (number != messages::newkeys) {
        throw unexpected_message_type_error(number, context);
    }
    if (!in.empty()) {
        throw invalid_message_format_error(context);
    }
    log(log_level_t::information, "received SSH_MSG_NEWKEYS");
    factory_.reset();
    // The members are emptied before the call, so that a new exchange started from within
    // kex_done() finds a clean state and is not overwritten afterwards.
    kex_t::delegate_t* delegate = std::exchange(delegate_, nullptr);
    newkeys_t keys = std::move(keys_);
    keys_ = newkeys_t{};
    delegate->kex_done(std::move(keys), exchange_hash_);
}

// Called by the method itself. As on success, delegate_ is cleared before the delegate hears of
// the outcome.
void kex_impl_t::fail(const exception_t& error) {
    destroy_method_later();
    factory_.reset();
    kex_t::delegate_t* delegate = std::exchange(delegate_, nullptr);
    delegate->kex_failed(error);
}

// The method's own function is still on the call stack when it reports its result, so destroying
// it directly would pull the object from under running code. Its destruction is posted to io_
// instead.
void kex_impl_t::destroy_method_later() { util::post_destruction(io_, std::move(method_)); }

}  // namespace vl::ssh::transport
