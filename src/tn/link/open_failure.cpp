/*
 * Translates between the numeric reason of a refused channel and a C++ exception, in both
 * directions. The error category decides the number range: refusal codes are shifted by
 * private_reason_base, SSH codes travel unchanged.
 */
#include "tn/link/open_failure.hpp"

#include "tn/util/exception.hpp"
#include "vl/ssh/error.hpp"

#include <boost/system/system_error.hpp>

namespace tn::link {

namespace {

constexpr std::uint32_t private_reason_base = 0xFE000000u;

// Boost's category base has a protected, non-virtual destructor by design: categories are
// never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class refusal_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "Open TarnD channel"; }

    std::string message(int value) const override {
        switch (static_cast<refusal_t>(value)) {
        case refusal_t::channel_data_invalid:
            return "channel type specific data invalid";
        case refusal_t::incompatible_versions:
            return "incompatible protocol versions";
        }
        // A peer may send a value outside the enum; the cast above is still well defined because
        // refusal_t has a fixed underlying type.
        return "error " + std::to_string(value);
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& refusal_category() {
    // One shared object, since categories without an id compare by address and
    // open_failure_from_error() depends on that comparison.
    static const refusal_category_t category;
    return category;
}

boost::system::error_code make_error_code(refusal_t value) { return {static_cast<int>(value), refusal_category()}; }

std::exception_ptr error_from_open_failure(std::uint32_t reason, const std::string& description) {
    // Reason 0xFE000002 becomes refusal value 2, while reason 1 stays 1 in the SSH category. A
    // reason above the int range turns negative here, and the cast back to unsigned in
    // open_failure_from_error() restores it.
    const boost::system::error_code code =
        reason < private_reason_base
            ? boost::system::error_code(static_cast<int>(reason), vl::ssh::open_channel_failure_category())
            : boost::system::error_code(static_cast<int>(reason - private_reason_base), refusal_category());
    return util::make_exception(description, code);
}

open_failure_t open_failure_from_error(const std::exception_ptr& error) {
    constexpr auto administratively_prohibited =
        vl::ssh::reason_code(vl::ssh::open_channel_failure_t::administratively_prohibited);
    // Rethrowing a null exception_ptr is undefined, so this case is answered first.
    if (!error) {
        return {administratively_prohibited, {}};
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        const auto value = static_cast<std::uint32_t>(e.code().value());
        if (e.code().category() == refusal_category()) {
            return {private_reason_base + value, e.what()};
        }
        if (e.code().category() == vl::ssh::open_channel_failure_category()) {
            return {value, e.what()};
        }
        return {administratively_prohibited, e.what()};
    } catch (const std::exception& e) {
        return {administratively_prohibited, e.what()};
    } catch (...) {
        return {administratively_prohibited, {}};
    }
}

}  // namespace tn::link
