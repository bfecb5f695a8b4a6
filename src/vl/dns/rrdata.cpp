#include "vl/dns/rrdata.hpp"

#include "vl/dns/error.hpp"

#include <functional>
#include <map>
#include <utility>

namespace vl::dns {

namespace {

using factory_t = std::function<std::shared_ptr<rrdata_t>()>;

template <typename T>
std::pair<const std::pair<rtype_t, rclass_t>, factory_t> row(rtype_t type) {
    return {{type, rclass_t::in}, [] { return std::make_shared<T>(); }};
}

const std::map<std::pair<rtype_t, rclass_t>, factory_t>& registry() {
    static const std::map<std::pair<rtype_t, rclass_t>, factory_t> factories = {
        row<a_rrdata_t>(rtype_t::a),
        row<ns_rrdata_t>(rtype_t::ns),
        row<cname_rrdata_t>(rtype_t::cname),
        row<soa_rrdata_t>(rtype_t::soa),
        row<ptr_rrdata_t>(rtype_t::ptr),
        row<mx_rrdata_t>(rtype_t::mx),
        row<txt_rrdata_t>(rtype_t::txt),
        row<aaaa_rrdata_t>(rtype_t::aaaa),
        row<srv_rrdata_t>(rtype_t::srv),
        row<dname_rrdata_t>(rtype_t::dname),
        row<dnssec::ds_rrdata_t>(rtype_t::ds),
        row<dnssec::rrsig_rrdata_t>(rtype_t::rrsig),
        row<dnssec::dnskey_rrdata_t>(rtype_t::dnskey),
    };
    return factories;
}

}  // namespace

std::shared_ptr<rrdata_t> rrdata_t::make(rclass_t rclass, rtype_t rtype) {
    const auto found = registry().find({rtype, rclass});
    if (found == registry().end()) {
        return std::make_shared<unknown_rrdata_t>();
    }
    return found->second();
}

void str_decode(decoder_t& decoder, std::string& text) {
    const std::uint8_t length = decoder.read_u8();
    text.resize(length);
    decoder.read(text.data(), length);
}

void str_encode(encoder_t& encoder, const std::string& text) {
    if (text.size() > 255) {
        throw_format_error();
    }
    encoder.write_u8(static_cast<std::uint8_t>(text.size()));
    encoder.write(text.data(), text.size());
}

void a_rrdata_t::decode(decoder_t& decoder) {
    boost::asio::ip::address_v4::bytes_type bytes;
    decoder.read(bytes.data(), bytes.size());
    address = boost::asio::ip::address_v4(bytes);
}

void a_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    const auto bytes = address.to_bytes();
    encoder.write(bytes.data(), bytes.size());
}

void ns_rrdata_t::decode(decoder_t& decoder) { dname_decode(decoder, name_server); }

void ns_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const { dname_encode(encoder, name_server, cache); }

void cname_rrdata_t::decode(decoder_t& decoder) { dname_decode(decoder, canonical_name); }

void cname_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const {
    dname_encode(encoder, canonical_name, cache);
}

void soa_rrdata_t::decode(decoder_t& decoder) {
    dname_decode(decoder, primary_name_server);
    dname_decode(decoder, mailbox);
    serial = decoder.read_u32();
    refresh = decoder.read_u32();
    retry = decoder.read_u32();
    expire = decoder.read_u32();
    minimum = decoder.read_u32();
}

void soa_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const {
    dname_encode(encoder, primary_name_server, cache);
    dname_encode(encoder, mailbox, cache);
    for (const std::uint32_t value : {serial, refresh, retry, expire, minimum}) {
        encoder.write_u32(value);
    }
}

void ptr_rrdata_t::decode(decoder_t& decoder) { dname_decode(decoder, name); }

void ptr_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const { dname_encode(encoder, name, cache); }

void mx_rrdata_t::decode(decoder_t& decoder) {
    preference = decoder.read_u16();
    dname_decode(decoder, exchange);
}

void mx_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const {
    encoder.write_u16(preference);
    dname_encode(encoder, exchange, cache);
}

void txt_rrdata_t::decode(decoder_t& decoder) {
    strings.clear();
    while (decoder.remaining() != 0) {
        str_decode(decoder, strings.emplace_back());
    }
}

void txt_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    for (const auto& text : strings) {
        str_encode(encoder, text);
    }
}

void aaaa_rrdata_t::decode(decoder_t& decoder) {
    boost::asio::ip::address_v6::bytes_type bytes;
    decoder.read(bytes.data(), bytes.size());
    address = boost::asio::ip::address_v6(bytes);
}

void aaaa_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    const auto bytes = address.to_bytes();
    encoder.write(bytes.data(), bytes.size());
}

void srv_rrdata_t::decode(decoder_t& decoder) {
    priority = decoder.read_u16();
    weight = decoder.read_u16();
    port = decoder.read_u16();
    dname_decode(decoder, target);
}

void srv_rrdata_t::encode(encoder_t& encoder, dname_cache_t* cache) const {
    encoder.write_u16(priority);
    encoder.write_u16(weight);
    encoder.write_u16(port);
    dname_encode(encoder, target, cache);
}

void dname_rrdata_t::decode(decoder_t& decoder) { dname_decode(decoder, target); }

void dname_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const { dname_encode(encoder, target, nullptr); }

void unknown_rrdata_t::decode(decoder_t& decoder) { decoder.read_rest(data); }

void unknown_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const { encoder.write(data); }

namespace dnssec {

void ds_rrdata_t::decode(decoder_t& decoder) {
    key_tag = decoder.read_u16();
    algorithm = decoder.read_u8();
    digest_type = decoder.read_u8();
    decoder.read_rest(digest);
}

void ds_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    encoder.write_u16(key_tag);
    encoder.write_u8(algorithm);
    encoder.write_u8(digest_type);
    encoder.write(digest);
}

void rrsig_rrdata_t::decode(decoder_t& decoder) {
    type_covered = rtype_t{decoder.read_u16()};
    algorithm = decoder.read_u8();
    labels = decoder.read_u8();
    original_ttl = decoder.read_u32();
    signature_expiration = decoder.read_u32();
    signature_inception = decoder.read_u32();
    key_tag = decoder.read_u16();
    dname_decode(decoder, signer_name);
    decoder.read_rest(signature);
}

void rrsig_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    encoder.write_u16(static_cast<std::uint16_t>(type_covered));
    encoder.write_u8(algorithm);
    encoder.write_u8(labels);
    encoder.write_u32(original_ttl);
    encoder.write_u32(signature_expiration);
    encoder.write_u32(signature_inception);
    encoder.write_u16(key_tag);
    dname_encode(encoder, signer_name, nullptr);
    encoder.write(signature);
}

void dnskey_rrdata_t::decode(decoder_t& decoder) {
    flags = decoder.read_u16();
    if (decoder.read_u8() != 3) {
        throw_format_error();
    }
    algorithm = decoder.read_u8();
    decoder.read_rest(public_key);
}

void dnskey_rrdata_t::encode(encoder_t& encoder, dname_cache_t*) const {
    encoder.write_u16(flags);
    encoder.write_u8(3);
    encoder.write_u8(algorithm);
    encoder.write(public_key);
}

}  // namespace dnssec

}  // namespace vl::dns
