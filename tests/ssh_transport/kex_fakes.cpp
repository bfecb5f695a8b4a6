/*
 * Builds the SSH_MSG_KEXINIT payload with which a test plays the peer, writing the caller's name
 * lists in wire order after a fixed cookie, so equal lists give equal bytes.
 */
#include "kex_fakes.hpp"

#include "vl/ssh/util/out_payload.hpp"

std::string make_kexinit(const kexinit_lists_t& lists) {
    namespace util = vl::ssh::util;
    std::string payload;
    util::write_byte(payload, 20);
    util::write_raw(payload, std::string(16, 'c'));
    for (const auto* list : {&lists.kex, &lists.hostkeys, &lists.ciphers_c2s, &lists.ciphers_s2c, &lists.macs_c2s,
                             &lists.macs_s2c, &lists.compression_c2s, &lists.compression_s2c}) {
        util::write_string(payload, *list);
    }
    // The two language lists stay empty but must be present for the fields after them to line up.
    util::write_string(payload, std::string_view());
    util::write_string(payload, std::string_view());
    util::write_boolean(payload, lists.first_kex_packet_follows);
    util::write_uint32(payload, 0);
    return payload;
}
