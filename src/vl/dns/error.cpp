#include "vl/dns/error.hpp"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <string>

namespace vl::dns {

namespace {

// Boost's category base has a protected, non-virtual destructor by design: categories are
// never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class rcode_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vl::dns::rcode_t"; }

    std::string message(int value) const override {
        // clang-format off
        switch (value) {
        case 0: return "No Error (ERR_OK, NoError)";
        case 1: return "Format Error (ERR_BAD_FORMAT, FormErr)";
        case 2: return "Server Failure (ERR_SERVER_FAILURE, ServFail)";
        case 3: return "Non-Existent Domain (ERR_NOT_EXIST, NXDomain)";
        case 4: return "Not Implemented (ERR_NOT_IMPLEMENTED, NotImp)";
        case 5: return "Query Refused (ERR_REFUSED, Refused)";
        case 6: return "Name Exists when it should not (ERR_EXIST, YXDomain)";
        case 7: return "RR Set Exists when it should not (ERR_EXIST_SET, YXRRSet)";
        case 8: return "RR Set that should exist does not (ERR_NOT_EXIST_SET, NXRRSet)";
        case 9: return "Not Authorized or Server Not Authoritative for zone (ERR_NOT_AUTH, NotAuth)";
        case 10: return "Name not contained in zone (ERR_NOT_ZONE, NotZone)";
        case 16: return "Bad OPT Version or TSIG Signature Failure (ERR_EX_BAD_VER_OR_SIG, BADVERS or BADSIG)";
        case 17: return "Key not recognized (ERR_EX_BAD_KEY, BADKEY)";
        case 18: return "Signature out of time window (ERR_EX_BAD_TIME, BADTIME)";
        case 19: return "Bad TKEY Mode (ERR_EX_BAD_MODE, BADMODE)";
        case 20: return "Duplicate key name (ERR_EX_BAD_NAME, BADNAME)";
        case 21: return "Algorithm not supported (ERR_EX_BAD_ALGO, BADALG)";
        case 22: return "Bad Truncation (ERR_EX_BAD_TRUNC, BADTRUNC)";
        case 23: return "Bad/missing server cookie (ERR_EX_BAD_COOKIE, BADCOOKIE)";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "Unknown (0x%2x)", static_cast<unsigned>(value));
            return text;
        }
        }
        // clang-format on
    }
};

#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& error_category() {
    static const rcode_category_t category;
    return category;
}

boost::system::error_code make_error_code(rcode_t code) { return {static_cast<int>(code), error_category()}; }

void throw_format_error() { throw boost::system::system_error(make_error_code(rcode_t::format_error)); }

}  // namespace vl::dns
