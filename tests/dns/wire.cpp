#include "dns/wire.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

vl::dns::bytes_t from_hex(const std::string& text) {
    vl::dns::bytes_t bytes;
    int high = -1;
    bool comment = false;
    for (const char c : text) {
        if (c == '\n') {
            comment = false;
        } else if (c == ';') {
            comment = true;
        }
        if (comment || !std::isxdigit(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    return bytes;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

std::string type_text(vl::dns::rtype_t type) {
    static const std::map<vl::dns::rtype_t, std::string> names = {
        {vl::dns::rtype_t::a, "A"},         {vl::dns::rtype_t::ns, "NS"},     {vl::dns::rtype_t::cname, "CNAME"},
        {vl::dns::rtype_t::soa, "SOA"},     {vl::dns::rtype_t::ptr, "PTR"},   {vl::dns::rtype_t::mx, "MX"},
        {vl::dns::rtype_t::txt, "TXT"},     {vl::dns::rtype_t::aaaa, "AAAA"}, {vl::dns::rtype_t::srv, "SRV"},
        {vl::dns::rtype_t::dname, "DNAME"},
    };
    const auto found = names.find(type);
    return found != names.end() ? found->second : "TYPE" + std::to_string(static_cast<unsigned>(type));
}

std::string class_text(vl::dns::rclass_t rclass) {
    return rclass == vl::dns::rclass_t::in ? "IN" : "CLASS" + std::to_string(static_cast<unsigned>(rclass));
}

std::string rcode_text(vl::dns::rcode_t rcode) {
    static const std::map<vl::dns::rcode_t, std::string> names = {
        {vl::dns::rcode_t::no_error, "NOERROR"},        {vl::dns::rcode_t::format_error, "FORMERR"},
        {vl::dns::rcode_t::server_failure, "SERVFAIL"}, {vl::dns::rcode_t::name_error, "NXDOMAIN"},
        {vl::dns::rcode_t::not_implemented, "NOTIMPL"}, {vl::dns::rcode_t::refused, "REFUSED"},
    };
    const auto found = names.find(rcode);
    return found != names.end() ? found->second : "RCODE" + std::to_string(static_cast<unsigned>(rcode));
}

std::string hex_text(const vl::dns::bytes_t& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

std::string rdata_text(const vl::dns::rrecord_t& record) {
    using namespace vl::dns;
    const rrdata_t* data = record.rdata.get();
    std::ostringstream text;
    if (const auto* a = dynamic_cast<const a_rrdata_t*>(data)) {
        text << a->address.to_string();
    } else if (const auto* aaaa = dynamic_cast<const aaaa_rrdata_t*>(data)) {
        text << aaaa->address.to_string();
    } else if (const auto* srv = dynamic_cast<const srv_rrdata_t*>(data)) {
        text << srv->priority << ' ' << srv->weight << ' ' << srv->port << ' ' << srv->target;
    } else if (const auto* cname = dynamic_cast<const cname_rrdata_t*>(data)) {
        text << cname->canonical_name;
    } else if (const auto* ns = dynamic_cast<const ns_rrdata_t*>(data)) {
        text << ns->name_server;
    } else if (const auto* ptr = dynamic_cast<const ptr_rrdata_t*>(data)) {
        text << ptr->name;
    } else if (const auto* dname = dynamic_cast<const dname_rrdata_t*>(data)) {
        text << dname->target;
    } else if (const auto* mx = dynamic_cast<const mx_rrdata_t*>(data)) {
        text << mx->preference << ' ' << mx->exchange;
    } else if (const auto* soa = dynamic_cast<const soa_rrdata_t*>(data)) {
        text << soa->primary_name_server << ' ' << soa->mailbox << ' ' << soa->serial << ' ' << soa->refresh << ' '
             << soa->retry << ' ' << soa->expire << ' ' << soa->minimum;
    } else if (const auto* txt = dynamic_cast<const txt_rrdata_t*>(data)) {
        for (std::size_t i = 0; i < txt->strings.size(); ++i) {
            text << (i ? " " : "") << '"' << txt->strings[i] << '"';
        }
    } else if (const auto* ds = dynamic_cast<const dnssec::ds_rrdata_t*>(data)) {
        text << ds->key_tag << ' ' << unsigned{ds->algorithm} << ' ' << unsigned{ds->digest_type} << ' '
             << hex_text(ds->digest);
    } else if (const auto* rrsig = dynamic_cast<const dnssec::rrsig_rrdata_t*>(data)) {
        text << type_text(rrsig->type_covered) << ' ' << unsigned{rrsig->algorithm} << ' ' << unsigned{rrsig->labels}
             << ' ' << rrsig->original_ttl << ' ' << rrsig->signature_expiration << ' ' << rrsig->signature_inception
             << ' ' << rrsig->key_tag << ' ' << rrsig->signer_name << ' ' << hex_text(rrsig->signature);
    } else if (const auto* dnskey = dynamic_cast<const dnssec::dnskey_rrdata_t*>(data)) {
        text << dnskey->flags << " 3 " << unsigned{dnskey->algorithm} << ' ' << hex_text(dnskey->public_key);
    } else if (const auto* unknown = dynamic_cast<const unknown_rrdata_t*>(data)) {
        text << "\\# " << unknown->data.size() << (unknown->data.empty() ? "" : " ") << hex_text(unknown->data);
    }
    return text.str();
}

std::string drill_text(const vl::dns::message_t& message) {
    using namespace vl::dns;
    std::ostringstream text;
    text << ";; ->>HEADER<<- opcode: " << (message.opcode == 0 ? "QUERY" : std::to_string(message.opcode))
         << ", rcode: " << rcode_text(message.rcode) << ", id: " << message.id << "\n;; flags: ";
    const std::pair<std::uint16_t, const char*> flags[] = {
        {0x80, "qr"},     {flag::aa, "aa"}, {flag::tc, "tc"}, {flag::rd, "rd"},
        {flag::cd, "cd"}, {flag::ra, "ra"}, {flag::ad, "ad"},
    };
    for (const auto& [bit, name] : flags) {
        const bool set = bit == 0x80 ? message.qr == 1 : (message.flags & bit) != 0;
        if (set) {
            text << name << ' ';
        }
    }
    text << "; QUERY: " << message.questions.size() << ", ANSWER: " << message.answers.size()
         << ", AUTHORITY: " << message.authorities.size() << ", ADDITIONAL: " << message.additionals.size()
         << " \n;; QUESTION SECTION:\n";
    for (const auto& question : message.questions) {
        text << ";; " << question.name << '\t' << class_text(question.rclass) << '\t' << type_text(question.rtype)
             << '\n';
    }
    const std::pair<const char*, const std::vector<rrecord_t>*> sections[] = {
        {"ANSWER", &message.answers}, {"AUTHORITY", &message.authorities}, {"ADDITIONAL", &message.additionals}};
    for (const auto& [name, records] : sections) {
        text << "\n;; " << name << " SECTION:\n";
        for (const auto& record : *records) {
            text << record.name << '\t' << record.ttl << '\t' << class_text(record.rclass) << '\t'
                 << type_text(record.rtype) << '\t' << rdata_text(record) << '\n';
        }
    }
    text << '\n';
    if (message.edns) {
        text << ";; EDNS: version 0; flags: " << ((message.edns->flags & 0x8000) ? "do " : "")
             << "; udp: " << message.edns->payload_size << '\n';
    }
    return text.str();
}
