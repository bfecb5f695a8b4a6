#pragma once

#include "vl/dns/bytes.hpp"
#include "vl/dns/decoder.hpp"
#include "vl/dns/dname.hpp"
#include "vl/dns/encoder.hpp"
#include "vl/dns/error.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace vl::dns::edns {

// One EDNS option's data; its code is the key under which the record keeps it.
class option_t {
public:
    virtual void decode(decoder_t& decoder) = 0;
    virtual void encode(encoder_t& encoder, dname_cache_t* cache) const = 0;
    virtual ~option_t() = default;
};

struct unknown_option_t : option_t {
    bytes_t data;
    void decode(decoder_t& decoder) override;
    void encode(encoder_t& encoder, dname_cache_t* cache) const override;
};

// The EDNS(0) pseudo-record (OPT, RFC 6891) of a message.
struct record_t {
    std::uint16_t payload_size = 4096;                          // in the CLASS field
    std::uint16_t flags = 0;                                    // the low 16 bits of the TTL field; DO is the top bit
    std::map<std::int32_t, std::shared_ptr<option_t>> options;  // one per code, ascending

    // Reads a whole OPT record and puts its extended response-code bits above the header's
    // 4 bits of `rcode`. An owner other than the root, another type or a version other than
    // 0 is the format error. Of two options with one code the first stays.
    void decode(decoder_t& decoder, rcode_t& rcode);
    // Writes the OPT record carrying the upper bits of `rcode`.
    void encode(encoder_t& encoder, rcode_t rcode, dname_cache_t* cache) const;
};

}  // namespace vl::dns::edns
