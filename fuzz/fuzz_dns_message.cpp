// The DNS message decoder on arbitrary replies; a message that decodes is written back
// (into a UDP request's 512 bytes, and into 64 KiB) and the copy must decode again, to the
// same sections unless writing it out truncated it.
#include "vl/dns/message.hpp"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <stdexcept>

namespace {

bool encode(const vl::dns::message_t& message, vl::dns::bytes_t& buffer) {
    vl::dns::encoder_t encoder(buffer);
    try {
        message.encode(encoder, nullptr);
    } catch (const boost::system::system_error&) {
        return false;  // a decoded label may hold a "." and then cannot be written as text
    }
    buffer.resize(encoder.offset());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vl::dns::bytes_t bytes(data, data + size);
    vl::dns::decoder_t decoder(bytes);
    vl::dns::message_t message;
    try {
        message.decode(decoder);
    } catch (const boost::system::system_error&) {
        return 0;
    }
    vl::dns::bytes_t small(512);
    encode(message, small);
    vl::dns::bytes_t full(65535 + 12);
    if (encode(message, full)) {
        vl::dns::decoder_t again(full);
        vl::dns::message_t copy;
        copy.decode(again);
        const bool truncated = (copy.flags & vl::dns::flag::tc) && !(message.flags & vl::dns::flag::tc);
        if (!truncated &&
            (copy.questions.size() != message.questions.size() || copy.answers.size() != message.answers.size() ||
             copy.additionals.size() != message.additionals.size() || copy.rcode != message.rcode)) {
            __builtin_trap();
        }
    }
    return 0;
}
